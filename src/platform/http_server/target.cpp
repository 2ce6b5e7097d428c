/*
 * Tells the forms of a request-target apart by their first characters and parses the URL forms
 * with Boost.URL. Each is tried as sent, and only a failure leads to percent-encoding and a second
 * try. Parse results are views, so they are copied into the owning url before returning.
 */
#include "platform/http_server/target.hpp"

#include <boost/url/parse.hpp>
#include <string>

#include "platform/fmt/ascii.hpp"
#include "platform/http_server/escape.hpp"

namespace platform::http_server {
namespace urls = boost::urls;
namespace {

errors::Error invalid() { return errors::New("invalid request-target"); }

}  // namespace

errors::Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget out;
  if (target == "*") {
    out.asterisk = true;
    return out;
  }
  if (target.empty()) return invalid();

  if (target.front() == '/') {
    auto parsed = urls::parse_origin_form(target);
    if (parsed) {
      out.url = *parsed;
      return out;
    }
    const std::string escaped = EscapeOutside(target, "?%");
    parsed = urls::parse_origin_form(escaped);
    if (!parsed) return invalid();
    out.url = *parsed;
    return out;
  }

  auto parsed = urls::parse_absolute_uri(target);
  // Declared outside the block because `parsed` may view it until the copy into out.url.
  std::string escaped;
  if (!parsed) {
    escaped = EscapeOutside(target, "?%");
    parsed = urls::parse_absolute_uri(escaped);
  }
  if (!parsed) return invalid();
  if (!fmt::EqualFoldAscii(parsed->scheme(), "http") &&
      !fmt::EqualFoldAscii(parsed->scheme(), "https"))
    return invalid();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid();
  out.url = *parsed;
  out.url.set_scheme(fmt::LowerAscii(out.url.scheme()));
  out.absoluteForm = true;
  return out;
}

}  // namespace platform::http_server

