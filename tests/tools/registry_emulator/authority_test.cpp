#include "registry_emulator/authority.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/base64.hpp"

namespace registry_emulator {
namespace {

using namespace std::chrono_literals;

// The "Authorization" value the proxy sends for `session`.
std::string bearer(const types::AuthPayload& session) {
  return "Bearer " + platform::crypto::EncodeBase64(types::Encode(session));
}

class AuthorityTest : public ::testing::Test {
 protected:
  Authority make(AuthorityLimits limits = {}) {
    return Authority("key-1", limits, [this] { return now_; });
  }
  types::AuthPayload open(Authority& authority) {
    auto secret = authority.IssueSecret("key-1");
    EXPECT_TRUE(secret.Ok());
    auto session = authority.OpenSession("key-1", secret.Ok() ? *secret : "");
    EXPECT_TRUE(session.Ok()) << session.Err().Text();
    return session.Ok() ? *session : types::AuthPayload{};
  }
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(AuthorityTest, EachSecretOpensOneSession) {
  Authority authority = make();
  EXPECT_EQ(authority.IssueSecret("key-2").Err().Text(), "unknown API key id");

  // Several may be outstanding and are consumed in any order.
  auto first = authority.IssueSecret("key-1");
  auto second = authority.IssueSecret("key-1");
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_NE(*first, *second);
  for (const std::string& secret : {*first, *second}) {
    // It travels back as JSON text, so it must be plain printable ASCII.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }

  EXPECT_EQ(authority.OpenSession("key-1", "not-a-secret").Err().Text(),
            "invalid or expired secret");
  EXPECT_EQ(authority.OpenSession("key-2", *second).Err().Text(), "unknown API key id");
  auto session = authority.OpenSession("key-1", *second);
  ASSERT_TRUE(session.Ok());
  EXPECT_EQ(session->UserName, "key-1");
  EXPECT_FALSE(session->Token.empty());
  EXPECT_FALSE(session->SessionId.empty());
  EXPECT_FALSE(authority.OpenSession("key-1", *second).Ok()) << "a secret opens one session";

  auto other = authority.OpenSession("key-1", *first);
  ASSERT_TRUE(other.Ok());
  EXPECT_NE(other->Token, session->Token);
  EXPECT_NE(other->SessionId, session->SessionId);
}

TEST_F(AuthorityTest, SecretsExpireAfterTheirLifetime) {
  Authority authority = make();
  auto early = authority.IssueSecret("key-1");
  now_ += 30s;
  auto late = authority.IssueSecret("key-1");
  now_ += 30s;
  ASSERT_TRUE(early.Ok() && late.Ok());
  EXPECT_FALSE(authority.OpenSession("key-1", *early).Ok());
  EXPECT_TRUE(authority.OpenSession("key-1", *late).Ok());
}

TEST_F(AuthorityTest, AdmitsExactlyTheIssuedTokenText) {
  Authority authority = make();
  const types::AuthPayload session = open(authority);
  const std::string token = platform::crypto::EncodeBase64(types::Encode(session));
  std::string withoutLineFeed = types::Encode(session);
  withoutLineFeed.pop_back();

  struct Case {
    const char* name;
    std::string authorization;
    std::string error;  // empty: admitted
  } cases[] = {
      {"as the proxy sends it", "Bearer " + token, ""},
      {"scheme in another case", "bearer " + token, ""},
      {"no field", "", "missing bearer token"},
      {"scheme only", "Bearer ", "missing bearer token"},
      {"another scheme", "Basic " + token, "missing bearer token"},
      {"JSON without its line feed", "Bearer " + platform::crypto::EncodeBase64(withoutLineFeed),
       "unknown session token"},
      {"a session never opened", bearer({session.UserName, session.Token + "0", session.SessionId}),
       "unknown session token"},
      {"another session id", bearer({session.UserName, session.Token, "other"}),
       "unknown session token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authority.Admit(c.authorization).Text(), c.error);
    EXPECT_EQ(static_cast<bool>(authority.Admit(c.authorization)), !c.error.empty());
  }
}

TEST_F(AuthorityTest, SessionsAdmitTheirNumberOfUsesEach) {
  AuthorityLimits limits;
  limits.TokenUses = 2;
  Authority authority = make(limits);
  const std::string first = bearer(open(authority));
  const std::string second = bearer(open(authority));

  EXPECT_FALSE(authority.Admit(first));
  EXPECT_FALSE(authority.Admit(first));
  EXPECT_EQ(authority.Admit(first).Text(), "session token used up");
  EXPECT_EQ(authority.Admit(first).Text(), "unknown session token");
  // Uses are counted per session.
  EXPECT_FALSE(authority.Admit(second));

  Authority unlimited = make();
  const std::string token = bearer(open(unlimited));
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(unlimited.Admit(token)) << i;
}

TEST_F(AuthorityTest, TheOldestSessionGivesWayBeyondTheLimit) {
  AuthorityLimits limits;
  limits.MaxSessions = 2;
  Authority authority = make(limits);
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) tokens.push_back(bearer(open(authority)));
  EXPECT_EQ(authority.Admit(tokens[0]).Text(), "unknown session token");
  EXPECT_FALSE(authority.Admit(tokens[1]));
  EXPECT_FALSE(authority.Admit(tokens[2]));
}

}  // namespace
}  // namespace registry_emulator
