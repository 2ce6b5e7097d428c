/*
 * Tables of inputs pin down how URLs are parsed and how their host and port are read and written.
 * Parse gives a result that holds either a URL or an error, so each case settles Ok() before it
 * reads one or the other. HostAndPort works on the parsed URL, while PortNumber and AuthorityHost
 * take plain text and need no parse first.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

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
    // rfind from position 0 can match only at the start, so 0 means the text begins with the
    // quoted input. The reason that follows is left open.
    EXPECT_EQ(u.Err().Text().rfind(std::string("parse \"") + in + "\": ", 0), 0u) << u.Err().Text();
  }
}

TEST(UrlTest, PortNumbersUpTo65535) {
  struct Case {
    const char* text;
    // nullopt stands for a value past 16 bits, such as 65536, and for text that is empty or holds
    // anything but digits. Leading zeros are allowed: 08443 gives 8443.
    std::optional<std::uint16_t> number;
  } cases[] = {
      {"80", 80},
      {"0", 0},
      {"65535", 65535},
      {"08443", 8443},
      {"65536", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"80a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PortNumber(c.text), c.number);
  }
}

TEST(AuthorityHostTest, IpLiteralsGoInBrackets) {
  const struct {
    const char* host;
    boost::urls::host_type type;
    const char* want;
  } cases[] = {
      {"registry.example", boost::urls::host_type::name, "registry.example"},
      {"10.0.0.7", boost::urls::host_type::ipv4, "10.0.0.7"},
      {"::1", boost::urls::host_type::ipv6, "[::1]"},
      {"v7.x", boost::urls::host_type::ipvfuture, "[v7.x]"},
      {"", boost::urls::host_type::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(AuthorityHost(c.host, c.type), c.want);
  }
}

}  // namespace
}  // namespace platform::url
