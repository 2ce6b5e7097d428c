// The token path end to end: the authenticating client, the token cache and
// the hand/shake exchange against a fake registry.
#include "http_clients/api_keys.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "fake_registry.hpp"
#include "log_capture.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/runtime/runtime.hpp"

namespace http_clients {
namespace {

using platform::runtime::RunSync;
using test_support::FakeRegistry;
using test_support::Reply;

class ApiKeyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::KeepLogFilesInTempDir();
    auto transport = std::make_shared<platform::http::Transport>(platform::http::TransportOptions{});
    plain = std::make_shared<platform::http::Client>(
        transport, platform::http::ClientOptions{std::chrono::seconds(10)});
    auto made = NewApiKeyHttpClient("key-1", registry.KeyString(), plain);
    ASSERT_TRUE(made.Ok()) << made.Err().Text();
    client = *made;
  }

  // Sends a GET for `path` and gives status and body, or the error text.
  std::string get(const std::string& path, std::string authorization = "") {
    auto request = platform::http::NewRequest("GET", registry.BaseUrl() + path);
    if (!authorization.empty()) request->header->Set("Authorization", authorization);
    auto resp = RunSync(client->Do(*request));
    if (!resp) return "error: " + resp.Err().Text();
    auto body = RunSync(platform::http::ReadAll(*resp->body));
    resp->body->Close();
    return std::to_string(resp->statusCode) + " " + (body ? *body : body.Err().Text());
  }

  std::string authorizationSent(std::size_t index) {
    return registry.server().Received().at(index).Field("Authorization");
  }

  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  std::shared_ptr<platform::http::Client> plain;
  std::shared_ptr<ApiKeyHttpClient> client;
};

TEST_F(ApiKeyClientTest, FirstRequestRunsTheExchangeAndLaterOnesReuseTheToken) {
  EXPECT_EQ(get("/a"), "200 ok");
  EXPECT_EQ(get("/b"), "200 ok");
  EXPECT_EQ(registry.Exchanges(), 1);
  EXPECT_EQ(registry.Targets(),
            (std::vector<std::string>{"/tap/v1/hand", "/tap/v1/shake", "/a", "/b"}));

  const auto received = registry.server().Received();
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, "{\"id\":\"key-1\"}\n");
  EXPECT_EQ(received[0].Field("Content-Type"), "application/json");
  EXPECT_EQ(received[0].Field("Content-Length"), "15");
  EXPECT_FALSE(received[0].Has("Authorization"));
  // The secret is sent back exactly, in the HTML-safe JSON form.
  EXPECT_EQ(received[1].body,
            "{\"id\":\"key-1\",\"secret\":\"s3cr3t-\\\"\\u003c\\u0026\\u003e\\n\"}\n");
  EXPECT_FALSE(received[1].Has("Authorization"));
  EXPECT_EQ(received[2].Field("Authorization"), "Bearer " + FakeRegistry::TokenFor(1));
}

TEST_F(ApiKeyClientTest, OwnNonBlankAuthorizationIsLeftAlone) {
  EXPECT_EQ(get("/a", "Basic dXNlcjpwdw=="), "401 token refused");
  EXPECT_EQ(registry.Exchanges(), 0);
  EXPECT_EQ(authorizationSent(0), "Basic dXNlcjpwdw==");

  // Blank is as good as none.
  EXPECT_EQ(get("/a", "   "), "200 ok");
  EXPECT_EQ(registry.Exchanges(), 1);
}

TEST_F(ApiKeyClientTest, RefusedTokenIsReplacedOnceAndKept) {
  ASSERT_EQ(get("/a"), "200 ok");
  registry.RevokeAll();
  EXPECT_EQ(get("/b"), "200 ok");
  EXPECT_EQ(registry.Exchanges(), 2);
  EXPECT_EQ(get("/c"), "200 ok");
  EXPECT_EQ(registry.Exchanges(), 2);
  EXPECT_EQ(registry.server().Received().back().Field("Authorization"),
            "Bearer " + FakeRegistry::TokenFor(2));
}

TEST_F(ApiKeyClientTest, TwoRefusalsEndTheRequest) {
  registry.SetOnAuthorized([](const auto&) {
    Reply r;
    r.status = 401;
    return r;
  });
  EXPECT_EQ(get("/a"), "error: exceeded 2 authentication retries");
  EXPECT_EQ(registry.Exchanges(), 2);
}

TEST_F(ApiKeyClientTest, OtherFailuresComeBackAtOnce) {
  for (int status : {403, 500}) {
    SCOPED_TRACE(status);
    registry.SetOnAuthorized([status](const auto&) {
      Reply r;
      r.status = status;
      r.body = "no";
      return r;
    });
    EXPECT_EQ(get("/a"), std::to_string(status) + " no");
  }
  EXPECT_EQ(registry.Exchanges(), 1);
}

TEST_F(ApiKeyClientTest, FailedExchangeSendsWithoutTheHeader) {
  registry.handStatus = 500;
  test_support::StderrCapture stderrCapture;
  // The registry refuses the bare request; the second attempt fails its
  // exchange as well.
  EXPECT_EQ(get("/a"), "error: exceeded 2 authentication retries");
  const std::string err = stderrCapture.Take();
  EXPECT_NE(err.find("] TAP Hand request failed. Status Code: 500, Body: nope\n"), std::string::npos)
      << err;
  // The hand's error has no text, so the client's line ends after the colon.
  EXPECT_NE(err.find("] could not get API Key token. error: \n"), std::string::npos) << err;
  EXPECT_NE(err.find("] continuing without auth header\n"), std::string::npos) << err;
  for (const auto& r : registry.server().Received()) EXPECT_FALSE(r.Has("Authorization"));
}

TEST_F(ApiKeyClientTest, RefusedBodyGoesAgainOrTheRefusalComesBack) {
  ASSERT_EQ(get("/warm"), "200 ok");
  registry.SetOnAuthorized([](const test_support::ReceivedRequest& r) {
    Reply reply;
    reply.body = std::to_string(r.bodySize);
    return reply;
  });
  int exchanges = registry.Exchanges();
  for (const std::size_t size : {std::size_t{1000}, std::size_t{1} << 20, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    registry.RevokeAll();
    auto body = std::make_shared<platform::http::StringBodyReader>(std::string(size, 'x'));
    auto request = platform::http::NewRequest("PUT", registry.BaseUrl() + "/blob");
    request->body = body;  // not reproducible by the HTTP layer
    request->contentLength = static_cast<std::int64_t>(size);
    auto resp = RunSync(client->Do(*request));
    ASSERT_TRUE(resp.Ok()) << resp.Err().Text();
    auto answer = RunSync(platform::http::ReadAll(*resp->body));
    resp->body->Close();
    EXPECT_EQ(registry.Exchanges(), ++exchanges);
    if (size <= (1u << 20)) {
      EXPECT_EQ(resp->statusCode, 200);
      EXPECT_EQ(*answer, std::to_string(size));
    } else {
      // The body went out and was too long to keep: the caller gets the
      // refusal itself, and its own retry finds the fresh token cached.
      EXPECT_EQ(resp->statusCode, 401);
      EXPECT_EQ(*answer, "token refused");
      EXPECT_EQ(get("/again"), "200 0");
      EXPECT_EQ(registry.Exchanges(), exchanges);
    }
  }
}

TEST_F(ApiKeyClientTest, ARefusalsBodyIsNotReadToItsEnd) {
  // The first answer refuses with a long body that stalls half way; had the
  // client read it to its end to free the connection, it would wait for ever.
  std::atomic<int> calls = 0;
  registry.SetOnAuthorized([&](const test_support::ReceivedRequest&) {
    Reply reply;
    reply.body = "ok";
    if (calls++ == 0) {
      reply.status = 401;
      reply.body = std::string(1 << 20, 'x');
      reply.stallMidBody = true;
    }
    return reply;
  });
  // No overall limit, as for the proxy's own client: nothing but the
  // client itself ends the wait.
  plain->SetTimeout(std::chrono::nanoseconds(0));
  std::promise<std::string> answered;
  std::thread call([&] { answered.set_value(get("/a")); });
  auto answer = answered.get_future();
  const bool ended = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) registry.server().CloseConnections();  // frees the stuck call
  call.join();
  ASSERT_TRUE(ended) << "still reading the refusal's body";
  EXPECT_EQ(answer.get(), "200 ok");
  EXPECT_EQ(registry.Exchanges(), 2);
}

TEST_F(ApiKeyClientTest, CallersThatWaitedForARefreshUseItsToken) {
  registry.handDelay = std::chrono::milliseconds(20);
  auto cache = api_keys::NewAPIKeyClient(registry.KeyString(), "key-1", plain);
  ASSERT_TRUE(cache.Ok());
  constexpr int kCallers = 4;
  auto together = [&](auto call) {
    std::vector<std::future<platform::errors::Result<std::string>>> results;
    for (int i = 0; i < kCallers; ++i) results.push_back(std::async(std::launch::async, call));
    for (auto& r : results) {
      auto token = r.get();
      ASSERT_TRUE(token.Ok()) << token.Err().Text();
      EXPECT_EQ(*token, *(*cache)->cachedToken());
    }
  };
  // An empty cache: one exchange serves everyone who found it empty.
  together([&] { return RunSync((*cache)->GetAuthToken(false, registry.BaseUrl())); });
  EXPECT_EQ(registry.Exchanges(), 1);
  // One refused token: one exchange replaces it for everyone it failed.
  const std::string refused = *(*cache)->cachedToken();
  together([&] { return RunSync((*cache)->GetAuthToken(true, registry.BaseUrl(), refused)); });
  EXPECT_EQ(registry.Exchanges(), 2);
  EXPECT_EQ(*(*cache)->cachedToken(), FakeRegistry::TokenFor(2));
  // A refusal of the token now cached does run an exchange.
  EXPECT_EQ(*RunSync((*cache)->GetAuthToken(true, registry.BaseUrl(), FakeRegistry::TokenFor(2))),
            FakeRegistry::TokenFor(3));
  // Exchanges never overlap.
  const auto targets = registry.Targets();
  ASSERT_EQ(targets.size(), 6u);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i], i % 2 == 0 ? "/tap/v1/hand" : "/tap/v1/shake") << i;
  }
}

TEST_F(ApiKeyClientTest, ReadersDoNotWaitForARunningRefresh) {
  auto cache = api_keys::NewAPIKeyClient(registry.KeyString(), "key-1", plain);
  ASSERT_TRUE(RunSync((*cache)->GetAuthToken(false, registry.BaseUrl())).Ok());
  registry.handDelay = std::chrono::milliseconds(300);
  auto refresh = std::async(std::launch::async, [&] {
    return RunSync((*cache)->GetAuthToken(true, registry.BaseUrl()));
  });
  while (registry.server().RequestCount() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Had the reader waited for the lock it would see the new token.
  EXPECT_EQ(*RunSync((*cache)->GetAuthToken(false, registry.BaseUrl())), FakeRegistry::TokenFor(1));
  EXPECT_EQ(*refresh.get(), FakeRegistry::TokenFor(2));
}

TEST_F(ApiKeyClientTest, ExchangeFailuresLeaveTheCacheAlone) {
  auto cache = api_keys::NewAPIKeyClient(registry.KeyString(), "key-1", plain);
  ASSERT_TRUE(RunSync((*cache)->GetAuthToken(false, registry.BaseUrl())).Ok());

  Reply notJson;
  notJson.body = "<html>oops</html>";
  Reply wrongId;
  wrongId.body = "{\"id\":5}";
  struct Case {
    const char* name;
    std::string handBody;
    std::optional<Reply> shake;
    std::string logged;
  } cases[] = {
      {"not base64", "%%%", std::nullopt, "] failed base 64 decoding token recieved from hand response. error: "},
      {"other key", "", std::nullopt, "] failed decrypting token. error: "},
      {"shake not JSON", "", notJson, "] failed decoding shake response. error: "},
      {"id not a string", "", wrongId, "] failed decoding shake response. error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry.SetHandBody(c.handBody);
    registry.SetShakeReply(c.shake);
    FakeRegistry other(test_support::OtherRsaKey(), "key-1");
    const std::string url = std::string(c.name) == "other key" ? other.BaseUrl() : registry.BaseUrl();
    test_support::StderrCapture stderrCapture;
    EXPECT_FALSE(RunSync((*cache)->GetAuthToken(true, url)).Ok());
    EXPECT_NE(stderrCapture.Take().find(c.logged), std::string::npos);
    EXPECT_EQ(*(*cache)->cachedToken(), FakeRegistry::TokenFor(1));
  }
}

TEST_F(ApiKeyClientTest, ShakeWithoutDataGivesAnEmptySession) {
  for (const char* body : {"{}", "null", "  {\"data\":null} trailing"}) {
    SCOPED_TRACE(body);
    Reply shake;
    shake.status = 401;  // not looked at
    shake.body = body;
    registry.SetShakeReply(shake);
    auto cache = api_keys::NewAPIKeyClient(registry.KeyString(), "key-1", plain);
    auto token = RunSync((*cache)->GetAuthToken(false, registry.BaseUrl()));
    ASSERT_TRUE(token.Ok()) << token.Err().Text();
    // Base64 of {"userName":"","token":"","sessionId":""} and a line feed.
    EXPECT_EQ(*token, "eyJ1c2VyTmFtZSI6IiIsInRva2VuIjoiIiwic2Vzc2lvbklkIjoiIn0K");
  }
}

TEST_F(ApiKeyClientTest, ShakeAnswerIsReadOnlyToTheEndOfItsFirstValue) {
  // The session data, then padding that stops half way and never ends.
  Reply shake;
  shake.body = "{\"data\":{\"userName\":\"u\",\"token\":\"t\",\"sessionId\":\"s\"}}" +
               std::string(200000, ' ');
  shake.stallMidBody = true;
  registry.SetShakeReply(shake);
  auto cache = api_keys::NewAPIKeyClient(registry.KeyString(), "key-1", plain);
  auto token = RunSync((*cache)->GetAuthToken(false, registry.BaseUrl()));
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  // Base64 of {"userName":"u","token":"t","sessionId":"s"} and a line feed.
  EXPECT_EQ(*token, "eyJ1c2VyTmFtZSI6InUiLCJ0b2tlbiI6InQiLCJzZXNzaW9uSWQiOiJzIn0K");
}

TEST_F(ApiKeyClientTest, ExchangeKeepsTheLimitTheClientHadWhenBuilt) {
  auto limited = std::make_shared<platform::http::Client>(
      plain->transport(), platform::http::ClientOptions{std::chrono::milliseconds(200)});
  auto cache = api_keys::NewAPIKeyClient(registry.KeyString(), "key-1", limited);
  // As the proxy does for its own client: no limit for forwarded requests.
  limited->SetTimeout(std::chrono::nanoseconds(0));
  registry.handNever = true;
  auto token = RunSync((*cache)->GetAuthToken(false, registry.BaseUrl()));
  ASSERT_FALSE(token.Ok());
  EXPECT_NE(token.Err().Text().find("Client.Timeout exceeded"), std::string::npos)
      << token.Err().Text();
}

TEST(ExtractTapServerUrlTest, SchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://registry.example:8443/v2/x?y=1", "https://registry.example:8443"},
      {"http://registry.example/v2/", "http://registry.example:"},
      {"http://user:pw@10.0.0.7:5000/", "http://10.0.0.7:5000"},
      {"https://10.0.0.7/", "https://10.0.0.7:"},
      // IPv6 literals keep their brackets, or the text would name no host.
      {"http://[::1]:5000/", "http://[::1]:5000"},
      {"https://[2001:DB8::1]/v2/", "https://[2001:DB8::1]:"},
      {"http://[::ffff:127.0.0.1]:80", "http://[::ffff:127.0.0.1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(extractTapServerUrl(boost::urls::url(c.url)), c.want);
  }
}

TEST(NewApiKeyHttpClientTest, KeyStringThatDoesNotDecode) {
  test_support::KeepLogFilesInTempDir();
  auto plain = std::make_shared<platform::http::Client>(
      std::make_shared<platform::http::Transport>(platform::http::TransportOptions{}),
      platform::http::ClientOptions{});
  struct Case {
    const char* keyString;
    const char* want;
  } cases[] = {
      {"not base64!", "API Key Client cannot be initialized: failed decoding private key"},
      {"aGVsbG8=", "API Key Client cannot be initialized: failed converting to private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyString);
    auto made = NewApiKeyHttpClient("id", c.keyString, plain);
    ASSERT_FALSE(made.Ok());
    EXPECT_EQ(made.Err().Text(), c.want);
  }
}

}  // namespace
}  // namespace http_clients
