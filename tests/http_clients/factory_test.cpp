/*
 * Checks how GetRegistryClient turns the stored configuration into a client. The tests store a
 * configuration, build a client from it and look through the wrapper at the authenticating client
 * inside. Where traffic matters, that client talks to a fake registry that counts token exchanges.
 * The stored configuration is shared by the whole process and outlives a test, so each test stores
 * its own value before it builds.
 */
#include "http_clients/factory.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "fake_registry.hpp"
#include "http_clients/api_keys.hpp"
#include "http_clients/config.hpp"
#include "log_capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace http_clients {
namespace {

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::KeepLogFilesInTempDir(); }

  KestHTTPClientConfig config(std::chrono::nanoseconds requestTimeout) {
    KestHTTPClientConfig conf{};
    conf.RequestTimeout = requestTimeout;
    conf.UseAPIKeyAuthentication = true;
    conf.APIKeyId = "key-1";
    conf.APIKeyString = registry.KeyString();
    return conf;
  }

  // Gives null when the wrapper holds some other kind of client, so a test can check that API key
  // authentication was really chosen.
  static std::shared_ptr<ApiKeyHttpClient> inner(const std::shared_ptr<KestHttpClient>& client) {
    return std::dynamic_pointer_cast<ApiKeyHttpClient>(client->Held());
  }

  test_support::FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
};

TEST_F(FactoryTest, NothingUsableStoredGivesNoClient) {
  // The key is filled, but with an int instead of a configuration. That must read as an error, and
  // GetRegistryClient then gives null without logging anything.
  config::GetConfigInstance().Set("http_clients/default_client_conf", 42);
  EXPECT_FALSE(GetClientConfiguration().Ok());
  EXPECT_EQ(GetClientConfiguration().Err().Text(), "Could not get saved TLS configuration");
  test_support::StderrCapture stderrCapture;
  EXPECT_EQ(GetRegistryClient(), nullptr);
  EXPECT_EQ(stderrCapture.Take(), "");
}

TEST_F(FactoryTest, RequestLimitDefaultsAndNone) {
  struct Case {
    std::chrono::nanoseconds configured, built;
  } cases[] = {
      {std::chrono::nanoseconds(0), std::chrono::seconds(15)},
      {std::chrono::seconds(-1), std::chrono::nanoseconds(0)},
      {std::chrono::seconds(3), std::chrono::seconds(3)},
  };
  // Zero means "not configured" and becomes 15 s. A negative value asks for no limit, which the
  // built client holds as zero. A positive value such as 3 s is kept.
  for (const auto& c : cases) {
    SetClientConfiguration(config(c.configured));
    auto client = GetRegistryClient();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(inner(client), nullptr);
    EXPECT_EQ(inner(client)->Client->Timeout(), c.built);
  }
}

TEST_F(FactoryTest, NoRequestLimitLeavesTheTokenExchangeItsLimit) {
  SetClientConfiguration(config(std::chrono::milliseconds(300)));
  auto client = GetRegistryClient(RequestLimit::None);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(inner(client)->Client->Timeout(), std::chrono::nanoseconds(0));
  // The hand request is never answered, so only the 300 ms kept for the exchange lets the call
  // below return; the client's own limit is zero.
  registry.handNever = true;
  test_support::StderrCapture stderrCapture;
  auto resp = platform::runtime::RunSync(client->Get(registry.BaseUrl() + "/registry/status"));
  // Both exchanges end at the limit; the request then goes without a token.
  const std::string err = stderrCapture.Take();
  EXPECT_NE(err.find("/tap/v1/hand\": context deadline exceeded (Client.Timeout exceeded"), std::string::npos)
      << err;
  ASSERT_FALSE(resp.Ok());
  EXPECT_EQ(resp.Err().Text(), "exceeded 2 authentication retries");
}

TEST_F(FactoryTest, EveryCallBuildsAnIndependentClient) {
  SetClientConfiguration(config(std::chrono::seconds(5)));
  auto first = GetRegistryClient();
  auto second = GetRegistryClient();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Separate transports mean that the two clients share no connections.
  EXPECT_NE(inner(first)->Client->transport(), inner(second)->Client->transport());

  // Each runs its own exchange and keeps its own token.
  using platform::runtime::RunSync;
  for (const auto& client : {first, second}) {
    auto resp = RunSync(client->Get(registry.BaseUrl() + "/registry/status"));
    ASSERT_TRUE(resp.Ok()) << resp.Err().Text();
    EXPECT_EQ(resp->statusCode, 200);
    resp->body->Close();
  }
  // One exchange for each client; a shared token would have given 1.
  EXPECT_EQ(registry.Exchanges(), 2);

  // A later configuration changes only clients built after it.
  SetClientConfiguration(config(std::chrono::seconds(7)));
  // The first client keeps the 5 s it was built with, although 7 s is stored by now.
  EXPECT_EQ(inner(first)->Client->Timeout(), std::chrono::seconds(5));
  EXPECT_EQ(inner(GetRegistryClient())->Client->Timeout(), std::chrono::seconds(7));
}

TEST_F(FactoryTest, UndecodableKeyGivesNoClientAndSaysWhy) {
  auto conf = config(std::chrono::seconds(5));
  conf.APIKeyString = "not base64!";
  SetClientConfiguration(conf);
  test_support::StderrCapture stderrCapture;
  // The caller gets only a null pointer, so the log is where the reason can be found.
  EXPECT_EQ(GetRegistryClient(), nullptr);
  const std::string err = stderrCapture.Take();
  const std::size_t info = err.find("] Default http client using API Key authentication\n");
  const std::size_t decode = err.find("] failed decoding private key: ");
  const std::size_t factory = err.find(
      "] failed creating API Key HTTP Client.Error: API Key Client cannot be initialized: failed "
      "decoding private key\n");
  EXPECT_NE(info, std::string::npos) << err;
  EXPECT_NE(decode, std::string::npos) << err;
  EXPECT_NE(factory, std::string::npos) << err;
  // The three checks above are needed as well: npos is the largest size_t, so a missing last
  // message would still satisfy decode < factory.
  EXPECT_TRUE(info < decode && decode < factory) << err;
}

}  // namespace
}  // namespace http_clients
