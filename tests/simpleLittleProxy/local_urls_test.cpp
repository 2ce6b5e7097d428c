// URLs in registry answers that would send the tool around the proxy.
#include "simpleLittleProxy/local_urls.hpp"

#include <gtest/gtest.h>

#include <string>

namespace simpleLittleProxy {
namespace {

RegistryOrigin origin(const std::string& scheme, const std::string& host) {
  auto parsed = ParseRegistryOrigin(scheme, host);
  EXPECT_TRUE(parsed) << parsed.Err().Text();
  return *parsed;
}

TEST(LocalUrlsTest, OnlyTheRegistrysOwnOriginIsRewritten) {
  constexpr const char* kLocal = "127.0.0.1:5000";
  struct Case {
    std::string scheme, host, value;
    std::string want;  // "" when the value stays as it is
  } cases[] = {
      {"https", "registry.example:8443",
       "https://registry.example:8443/v2/a/blobs/uploads/u?_state=x%2Fy#f",
       "http://127.0.0.1:5000/v2/a/blobs/uploads/u?_state=x%2Fy#f"},
      // The scheme's default port, written or not, and an empty port.
      {"https", "registry.example", "https://registry.example:443/x", "http://127.0.0.1:5000/x"},
      {"https", "registry.example:443", "https://registry.example/x", "http://127.0.0.1:5000/x"},
      {"http", "registry.example", "http://registry.example:/x", "http://127.0.0.1:5000/x"},
      {"http", "registry.example:80", "http://registry.example", "http://127.0.0.1:5000"},
      // Case of scheme and host does not matter; the path's does.
      {"https", "Registry.Example", "HTTPS://REGISTRY.example/A/b", "http://127.0.0.1:5000/A/b"},
      // Literal addresses compare as addresses.
      {"http", "[::1]:8080", "http://[0:0::1]:8080/v2/", "http://127.0.0.1:5000/v2/"},
      {"http", "[::1]:8080", "http://[::2]:8080/v2/", ""},
      {"http", "127.0.0.1:9000", "http://127.0.0.1:9000/v2/?a=b", "http://127.0.0.1:5000/v2/?a=b"},
      // Other origins: storage redirects, another port, another scheme.
      {"https", "registry.example", "https://cdn.example/blob?sig=1", ""},
      {"https", "registry.example", "https://registry.example:8443/x", ""},
      {"https", "registry.example", "http://registry.example/x", ""},
      {"https", "registry.example", "https://registry.example.evil/x", ""},
      // User information: another host behind the registry's name, or
      // credentials that are not the proxy's to keep.
      {"https", "registry.example", "https://registry.example@evil.example/x", ""},
      {"https", "registry.example", "https://user@registry.example/x", ""},
      // Relative references and texts that do not parse.
      {"https", "registry.example", "/v2/a/blobs/uploads/u", ""},
      {"https", "registry.example", "//registry.example/x", ""},
      {"https", "registry.example", "https://registry.example:99999/x", ""},
      {"https", "registry.example", "https://registry.example/a b", ""},
      {"https", "registry.example", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme + "://" + c.host + " " + c.value);
    const auto got = LocalUrl(c.value, origin(c.scheme, c.host), kLocal);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

TEST(LocalUrlsTest, LinkEntriesAreRewrittenOneByOne) {
  const RegistryOrigin registry = origin("https", "registry.example");
  struct Case {
    std::string value, want;  // "" when the value stays as it is
  } cases[] = {
      {R"(<https://registry.example/v2/_catalog?n=2&last=b>; rel="next")",
       R"(<http://localhost:5000/v2/_catalog?n=2&last=b>; rel="next")"},
      {R"(<https://cdn.example/a>; rel="alt", <https://registry.example/b>; rel="next", </c>; rel="x")",
       R"(<https://cdn.example/a>; rel="alt", <http://localhost:5000/b>; rel="next", </c>; rel="x")"},
      // A quoted parameter may hold brackets of its own.
      {R"(</a>; title="<https://registry.example/t>", <https://registry.example/b>)",
       R"(</a>; title="<https://registry.example/t>", <http://localhost:5000/b>)"},
      {R"(</a>; title="q\"<https://registry.example/t>")", ""},
      {R"(</relative>; rel="next")", ""},
      // Malformed: left alone whole.
      {R"(<https://registry.example/b; rel="next")", ""},
      {R"(<https://registry.example/b>; title="open)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LocalLinks(c.value, registry, "localhost:5000").value_or(""), c.want);
  }
}

TEST(LocalUrlsTest, OnlyTheUrlFieldsOfAnAnswerChange) {
  platform::http::Header fields;
  fields.Add("Location", "https://registry.example/v2/u/1");
  fields.Add("Content-Location", "https://registry.example/v2/m");
  fields.Add("Link", "<https://registry.example/n>; rel=\"next\"");
  fields.Add("Www-Authenticate", "Bearer realm=\"https://registry.example/token\"");
  fields.Add("X-Other", "https://registry.example/x");
  fields.Add("Link", "<https://cdn.example/n>");
  RewriteRegistryUrls(fields, origin("https", "registry.example"), "127.0.0.1:5000");
  EXPECT_EQ(fields.Values("Location"), std::vector<std::string>{"http://127.0.0.1:5000/v2/u/1"});
  EXPECT_EQ(fields.Values("Content-Location"),
            std::vector<std::string>{"http://127.0.0.1:5000/v2/m"});
  EXPECT_EQ(fields.Values("Link"),
            (std::vector<std::string>{"<http://127.0.0.1:5000/n>; rel=\"next\"",
                                      "<https://cdn.example/n>"}));
  EXPECT_EQ(fields.Get("Www-Authenticate"), "Bearer realm=\"https://registry.example/token\"");
  EXPECT_EQ(fields.Get("X-Other"), "https://registry.example/x");
}

}  // namespace
}  // namespace simpleLittleProxy
