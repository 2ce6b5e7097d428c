/*
 * Runs tables of URLs through Parse: accepted ones must give the listed scheme and HostAndPort,
 * refused ones an error text with a set beginning.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(UrlTest, ParsesWithLowerCaseScheme) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostAndPort;
  } cases[] = {
      {"HTTPS://Registry.Example:8443/base", "https", "Registry.Example:8443"},
      {"http://[::1]:80", "http", "[::1]:80"},
      {"http://user:pw@host:1/", "http", "host:1"},
      // No "//": the first word is the scheme and there is no host.
      {"localhost:8080", "localhost", ""},
      {"/relative/path", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    // ASSERT leaves the test here, since the next lines use the parsed value.
    ASSERT_TRUE(u.Ok()) << u.Err().Text();
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(HostAndPort(*u), c.hostAndPort);
  }
}

TEST(UrlTest, RefusesWhatTheGrammarRefuses) {
  for (const char* in : {"http://a b", "http://host:port/", ":nope", "http://x/%zz"}) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_FALSE(u.Ok());
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // reason after it open.
    EXPECT_EQ(u.Err().Text().rfind(std::string("parse \"") + in + "\": ", 0), 0u) << u.Err().Text();
  }
}

}  // namespace
}  // namespace platform::url
