// Request targets aimed at the registry.
#include "simpleLittleProxy/registry_url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http_server/target.hpp"

namespace simpleLittleProxy {
namespace {

// Parses scheme and host into an origin and the target as a request target, then joins them with
// `RegistryUrl` and compares the text. Comparing text rather than parsed parts catches changed
// escapes: `%2F` must survive as sent, while a bare `|` must come out as `%7C`.
TEST(RegistryUrlTest, TargetsGoToTheRegistryAsSent) {
  struct Case {
    std::string scheme, host, target, want;
  } cases[] = {
      {"http", "127.0.0.1:5000", "/v2/a%2Fb/blobs?digest=sha256:x",
       "http://127.0.0.1:5000/v2/a%2Fb/blobs?digest=sha256:x"},
      // The root, which Boost 1.81's path setter turns into "/./".
      {"https", "registry.example", "/", "https://registry.example/"},
      {"http", "127.0.0.1:5000", "/", "http://127.0.0.1:5000/"},
      {"https", "registry.example:443", "/a?", "https://registry.example:443/a?"},
      {"http", "[::1]:8080", "/x/%7Cy?q=%20&r", "http://[::1]:8080/x/%7Cy?q=%20&r"},
      {"http", "Registry.Example", "/a|b{c}", "http://Registry.Example/a%7Cb%7Bc%7D"},
      // Absolute form: the tool's scheme and authority give way, its user
      // information stays for the client to turn into credentials.
      {"http", "127.0.0.1:5000", "http://elsewhere.example/x?y=1", "http://127.0.0.1:5000/x?y=1"},
      {"https", "registry.example", "http://u:p@elsewhere.example:81/x",
       "https://u:p@registry.example/x"},
      {"http", "127.0.0.1:5000", "http://elsewhere.example", "http://127.0.0.1:5000"},
      {"https", "registry.example", "http://elsewhere.example/", "https://registry.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host + " " + c.target);
    const auto origin = ParseRegistryOrigin(c.scheme, c.host);
    // Stops the whole test at the first case that does not parse, because the lines below
    // dereference the result.
    ASSERT_TRUE(origin) << origin.Err().Text();
    const auto target = platform::http_server::ParseRequestTarget(c.target);
    ASSERT_TRUE(target) << target.Err().Text();
    EXPECT_EQ(RegistryUrl(target->url, *origin).buffer(), c.want);
  }
}

// The hosts fail for different reasons: a blank, a port above 65535, a port that is no number and
// an IPv6 bracket left open. The error must quote the host unchanged.
TEST(RegistryUrlTest, HostsThatAreNoAuthorityAreRefused) {
  for (const std::string host : {"a b", "host:70000", "host:port", "[::1"}) {
    SCOPED_TRACE(host);
    const auto origin = ParseRegistryOrigin("http", host);
    ASSERT_FALSE(origin);
    EXPECT_EQ(origin.Err().Text(), "invalid registry host \"" + host + "\"");
  }
}

}  // namespace
}  // namespace simpleLittleProxy
