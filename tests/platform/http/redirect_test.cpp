/*
 * Tests the rules for following a redirect as plain functions, with no server involved: whether to
 * follow and with which method, which fields may go to the new host, and what Referer to send. It
 * also fixes the text used to name an operation and URL in errors, and the encoding of forms.
 */
#include "platform/http/redirect.hpp"

#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/url/url.hpp"

namespace platform::http {
namespace {

TEST(DecideRedirectTest, Table) {
  // Codes 301, 302 and 303 drop the body and turn methods other than GET and HEAD into GET, so a
  // body that cannot be replayed does no harm there. Codes 307 and 308 repeat method and body, so
  // they are followed only with a Location and a body that can be sent again.
  const struct {
    std::string method;
    int code;
    bool hasLocation;
    bool bodyWithoutReplay;
    bool follow;
    std::string nextMethod;
    bool includeBody;
  } cases[] = {
      {"GET", 301, true, false, true, "GET", false},
      {"POST", 301, true, false, true, "GET", false},
      {"PUT", 302, true, true, true, "GET", false},
      {"DELETE", 303, true, false, true, "GET", false},
      {"HEAD", 303, true, false, true, "HEAD", false},
      // Missing Location still "follows": the caller turns it into an error.
      {"GET", 302, false, false, true, "GET", false},
      {"POST", 307, true, false, true, "POST", true},
      {"PUT", 308, true, false, true, "PUT", true},
      {"POST", 307, true, true, false, "POST", true},
      {"GET", 308, false, false, false, "GET", true},
      {"GET", 200, true, false, false, "", false},
      {"GET", 304, true, false, false, "", false},
      {"GET", 300, true, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.code) + (c.hasLocation ? " with" : " without") +
                 " Location" + (c.bodyWithoutReplay ? ", body without replay" : ""));
    const auto d = DecideRedirect(c.method, c.code, c.hasLocation, c.bodyWithoutReplay);
    EXPECT_EQ(d.follow, c.follow);
    // When the redirect is not followed, the method and body columns of the row are not compared.
    if (d.follow) {
      EXPECT_EQ(d.method, c.nextMethod);
      EXPECT_EQ(d.includeBody, c.includeBody);
    }
  }
}

TEST(CopyFieldOnRedirectTest, CredentialsStayWithTheirHost) {
  const struct {
    const char* field;
    const char* from;
    const char* to;
    bool copied;
  } cases[] = {
      {"Authorization", "http://example.com/a", "http://example.com:8080/b", true},
      {"Authorization", "http://example.com/a", "https://api.example.com/b", true},
      {"Authorization", "http://example.com/a", "http://badexample.com/b", false},
      {"Authorization", "http://api.example.com/a", "http://example.com/b", false},
      {"Cookie", "http://127.0.0.1:1/a", "http://localhost:1/b", false},
      {"Cookie2", "http://a.b/", "http://c.d/", false},
      {"Www-Authenticate", "http://a.b/", "http://c.d/", false},
      {"X-Custom", "http://a.b/", "http://c.d/", true},
      {"Authorization", "http://EXAMPLE.com/", "http://example.COM/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.from + " -> " + c.to);
    EXPECT_EQ(CopyFieldOnRedirect(c.field, url::Parse(c.from).Value(), url::Parse(c.to).Value()), c.copied);
  }
}

TEST(RefererForTest, Table) {
  // User info and fragment are cut from the last URL. A step from https to http gives no referer,
  // even when the caller set one; otherwise the caller's value wins.
  const struct {
    const char* last;
    const char* next;
    const char* explicitReferer;
    const char* want;
  } cases[] = {
      {"http://u:p@h/a?x=1#frag", "http://h/b", "", "http://h/a?x=1"},
      {"https://h/a", "http://h/b", "", ""},
      {"https://h/a", "http://h/b", "http://mine/", ""},
      {"http://h/a", "https://h/b", "", "http://h/a"},
      {"http://h/a", "http://h/b", "http://mine/", "http://mine/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.last) + " -> " + c.next);
    EXPECT_EQ(RefererFor(url::Parse(c.last).Value(), url::Parse(c.next).Value(), c.explicitReferer), c.want);
  }
}

TEST(ClientErrorTextTest, OperationAndUrl) {
  EXPECT_EQ(ErrorOperation("GET"), "Get");
  EXPECT_EQ(ErrorOperation("delete"), "Delete");
  EXPECT_EQ(ErrorOperation("PROPFIND"), "Propfind");
  // The password becomes a fixed "xxxxx", which hides its length too; a user name without a
  // password stays as it is.
  EXPECT_EQ(RedactedUrl(url::Parse("http://u:secret@h/p").Value()), "http://u:xxxxx@h/p");
  EXPECT_EQ(RedactedUrl(url::Parse("http://u@h/p").Value()), "http://u@h/p");
}

TEST(EncodeFormTest, SortedAndEscaped) {
  // Keys come out sorted, values of one key in the order given. A space becomes a plus sign, and é
  // is escaped as its two UTF-8 bytes.
  EXPECT_EQ(EncodeForm({{"b", {"x y", "2"}}, {"a", {"&=?/é"}}}), "a=%26%3D%3F%2F%C3%A9&b=x+y&b=2");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace platform::http
