// The path cleaner and the router's redirect: a request-target parsed as
// the server parses it, the redirect for an unclean path, and the
// properties that keep a client out of a redirect loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/http_server/escape.hpp"
#include "platform/http_server/router.hpp"
#include "platform/http_server/target.hpp"

namespace hs = platform::http_server;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (p.find(bad) != std::string_view::npos) return false;
  }
  return !p.ends_with("/.") && !p.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string clean = hs::CleanPath(input);
  FUZZ_CHECK(isClean(clean));
  FUZZ_CHECK(hs::CleanPath(clean) == clean);

  const std::string escaped = hs::EscapeOutside(input);
  FUZZ_CHECK(unescape(escaped) == input);

  auto target = hs::ParseRequestTarget(input);
  if (!target || target->asterisk) return 0;
  const auto location = hs::RedirectLocation(target->url);
  if (!location) return 0;
  // The redirect names a clean path, in a target that the server reads back
  // without redirecting again.
  auto next = hs::ParseRequestTarget(*location);
  FUZZ_CHECK(next);
  FUZZ_CHECK(!next->asterisk);
  FUZZ_CHECK(next->absoluteForm == target->absoluteForm);
  FUZZ_CHECK(next->url.path() == hs::CleanPath(target->url.path()));
  FUZZ_CHECK(!hs::RedirectLocation(next->url));
  FUZZ_CHECK(next->url.encoded_query() == target->url.encoded_query());
  return 0;
}
