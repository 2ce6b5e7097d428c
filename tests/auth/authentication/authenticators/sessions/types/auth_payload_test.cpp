/*
 * Checks both directions between an AuthPayload and JSON: encoding to text, and mapping an already
 * parsed value back. Each test walks a table and compares results exactly, refusal texts included.
 * The mapping starts from a boost::json value, so malformed text never reaches it and the refusals
 * concern wrong types only.
 */
#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace types {
namespace {

TEST(EncodeTest, ExactBytes) {
  struct Case {
    AuthPayload in;
    std::string want;
  } cases[] = {
      {{"u", "t", "s"}, "{\"userName\":\"u\",\"token\":\"t\",\"sessionId\":\"s\"}\n"},
      {{}, "{\"userName\":\"\",\"token\":\"\",\"sessionId\":\"\"}\n"},
      {{"<me>", "a&b", "\xff\xc3\xa9"},
       "{\"userName\":\"\\u003cme\\u003e\",\"token\":\"a\\u0026b\",\"sessionId\":\"\\ufffd\xc3\xa9\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

// Missing and null fields both come out empty, as does a null document. Unknown keys are ignored
// whatever they hold: user_name does not match UserName, so its array causes no error.
TEST(AuthPayloadFromDataTest, Mapped) {
  struct Case {
    const char* data;
    AuthPayload want;
  } cases[] = {
      {"null", {}},
      {"{}", {}},
      {R"({"userName":"u","token":"t","sessionId":"s"})", {"u", "t", "s"}},
      {R"({"username":"u","TOKEN":"t","SESSIONID":"s"})", {"u", "t", "s"}},
      // The field's own name beats a key that differs from it only in case,
      // wherever each one stands.
      {R"({"userName":"json","UserName":"exact"})", {"exact", "", ""}},
      {R"({"Token":"exact","token":"json"})", {"", "exact", ""}},
      {R"({"userName":null,"token":"t","sessionId":null})", {"", "t", ""}},
      {R"({"token":"t","extra":5,"user_name":[],"id":{}})", {"", "t", ""}},
      {R"({"sessionId":" a\"b\n\u00e9 "})", {"", "", " a\"b\n\u00e9 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    platform::errors::Result<AuthPayload> r = AuthPayloadFromData(boost::json::parse(c.data));
    // Fatal, because the lines below read the value through r.
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->UserName, c.want.UserName);
    EXPECT_EQ(r->Token, c.want.Token);
    EXPECT_EQ(r->SessionId, c.want.SessionId);
  }
}

// Wrong fields are all reported together, in the order UserName, Token, SessionId, whatever order
// the keys came in.
TEST(AuthPayloadFromDataTest, Refused) {
  struct Case {
    const char* data;
    std::string want;
  } cases[] = {
      {R"({"token":5})", "cannot map session data: field Token expects string, found number"},
      {R"({"userName":"u","token":[1]})", "cannot map session data: field Token expects string, found array"},
      {R"({"sessionId":true,"token":{},"userName":1.5})",
       "cannot map session data: field UserName expects string, found number; "
       "field Token expects string, found object; field SessionId expects string, found bool"},
      // The exact name is taken even when it holds the wrong type.
      {R"({"token":"t","Token":1})", "cannot map session data: field Token expects string, found number"},
      {R"("u:t:s")", "cannot map session data: expects object, found string"},
      {"42", "cannot map session data: expects object, found number"},
      {"true", "cannot map session data: expects object, found bool"},
      {R"([{"token":"t"}])", "cannot map session data: expects object, found array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    platform::errors::Result<AuthPayload> r = AuthPayloadFromData(boost::json::parse(c.data));
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Text(), c.want);
  }
}

}  // namespace
}  // namespace types
