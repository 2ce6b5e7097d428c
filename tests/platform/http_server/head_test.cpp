// Reason phrases, dates, the request-target and the accept diagnostics.
#include "platform/http_server/head.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/http_server/diag.hpp"
#include "platform/http_server/target.hpp"

namespace platform::http_server {
namespace {

TEST(StatusTextTest, Table) {
  const struct {
    int code;
    std::string_view text;
  } cases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {404, "Not Found"},
      {431, "Request Header Fields Too Large"},
      {502, "Bad Gateway"},
      {103, "Early Hints"},
      {425, "Too Early"},
      {499, "status code 499"},
      {444, "status code 444"},
      {299, "status code 299"},
      {999, "status code 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.text);
  }
}

TEST(HttpDateTest, Format) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ParseRequestTargetTest, Table) {
  const struct {
    std::string_view target;
    bool ok;
    std::string_view url;
    bool absolute;
  } cases[] = {
      {"/", true, "/", false},
      {"/a%2Fb?x=1&y", true, "/a%2Fb?x=1&y", false},
      {"//a//b", true, "//a//b", false},
      {"/a|b{c}", true, "/a%7Cb%7Bc%7D", false},  // sent unescaped by some tools
      {"/caf\xC3\xA9", true, "/caf%C3%A9", false},
      {"HTTP://Example.com:8080/p?q", true, "http://Example.com:8080/p?q", true},
      {"https://h/", true, "https://h/", true},
      {"/a%zz", false, "", false},
      {"ftp://h/", false, "", false},
      {"http:/no-host", false, "", false},
      {"example.com:443", false, "", false},
      {"a/b", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t = ParseRequestTarget(c.target);
    ASSERT_EQ(t.Ok(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->url.buffer(), c.url);
    EXPECT_EQ(t->absoluteForm, c.absolute);
    EXPECT_FALSE(t->asterisk);
  }
  const auto star = ParseRequestTarget("*");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->asterisk);
}

TEST(AcceptDelayTest, DoublesFrom5msUpTo1s) {
  std::vector<std::string> seen;
  std::chrono::milliseconds d{0};
  for (int i = 0; i < 10; ++i) {
    d = NextAcceptDelay(d);
    seen.push_back(FormatDelay(d));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
}

TEST(DiagnosticLineTest, LocalDateAndTimeInFront) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(DiagnosticLine(784111777, "http: Accept error: x; retrying in 5ms"),
            "1994/11/06 08:49:37 http: Accept error: x; retrying in 5ms\n");
  ::setenv("TZ", "UTC-2", 1);  // two hours east
  ::tzset();
  EXPECT_EQ(DiagnosticLine(0, "x\n"), "1970/01/01 02:00:00 x\n");
}

}  // namespace
}  // namespace platform::http_server
