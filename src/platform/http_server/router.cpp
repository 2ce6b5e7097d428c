#include "platform/http_server/router.hpp"

#include <cctype>
#include <memory>
#include <vector>

namespace platform::http_server {
namespace asio = boost::asio;
namespace {

asio::awaitable<void> route(std::shared_ptr<const Handler> next, ResponseWriter& w,
                            ServerRequest& r) {
  if (auto location = RedirectLocation(r.url)) {
    w.header().Set("Location", std::move(*location));
    co_await w.WriteHeader(301);
    co_return;
  }
  co_await (*next)(w, r);
}

bool allowedInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                      // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (allowedInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view s : segments) clean.append("/").append(s);
  if (clean.empty()) return "/";
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

std::optional<std::string> RedirectLocation(const boost::urls::url_view_base& url) {
  const std::string path = url.path();
  const std::string clean = CleanPath(path);
  if (clean == path) return std::nullopt;
  // Put together by hand: url::set_path of Boost 1.81 writes "/" as "/./".
  std::string location;
  if (url.has_scheme()) location.append(url.scheme()).append(":");
  if (url.has_authority()) location.append("//").append(url.encoded_authority());
  location.append(escapePath(clean));
  if (url.has_query()) location.append("?").append(url.encoded_query());
  if (url.has_fragment()) location.append("#").append(url.encoded_fragment());
  return location;
}

Handler Route(Handler handler) {
  auto next = std::make_shared<const Handler>(std::move(handler));
  return [next](ResponseWriter& w, ServerRequest& r) { return route(next, w, r); };
}

}  // namespace platform::http_server
