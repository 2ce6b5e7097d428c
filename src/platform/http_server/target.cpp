#include "platform/http_server/target.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <string>

#include "platform/fmt/ascii.hpp"

namespace platform::http_server {
namespace urls = boost::urls;
namespace {

bool allowedInTarget(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/': case '?': case '%':
      return true;
    default:
      return false;
  }
}

std::string escapeStray(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size() + 16);
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (allowedInTarget(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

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
    const std::string escaped = escapeStray(target);
    parsed = urls::parse_origin_form(escaped);
    if (!parsed) return invalid();
    out.url = *parsed;
    return out;
  }

  auto parsed = urls::parse_absolute_uri(target);
  std::string escaped;
  if (!parsed) {
    escaped = escapeStray(target);
    parsed = urls::parse_absolute_uri(escaped);
  }
  if (!parsed) return invalid();
  if (!fmt::EqualFoldAscii(parsed->scheme(), "http") &&
      !fmt::EqualFoldAscii(parsed->scheme(), "https"))
    return invalid();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return invalid();
  out.url = *parsed;
  std::string scheme(out.url.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.url.set_scheme(scheme);
  out.absoluteForm = true;
  return out;
}

}  // namespace platform::http_server

