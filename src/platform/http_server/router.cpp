#include "platform/http_server/router.hpp"

#include "platform/http_server/escape.hpp"

#include <cctype>
#include <memory>
#include <vector>

namespace platform::http_server {
namespace asio = boost::asio;
namespace {

asio::awaitable<void> redirect(ResponseWriter& w, std::string location) {
  w.header().Set("Location", std::move(location));
  co_await w.WriteHeader(301);
}

// Whether CleanPath gives `path` back as it is: most requests' paths are
// clean, and this needs no copies to tell.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    // An empty segment is allowed only at the end, as a trailing slash: "/a/" passes, "/a//b" does
    // not.
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return false;
    at = end + 1;
  }
  return true;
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
  // `clean` is not empty here, so neither is `path` and back() is valid. "/a/b/.." ends in a dot
  // and becomes "/a", without a slash.
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

std::optional<std::string> RedirectLocation(const boost::urls::url_view_base& url) {
  // Without escapes the encoded path is the path: no copy needed to tell.
  const std::string_view encoded = url.encoded_path();
  if (encoded.find('%') == std::string_view::npos && alreadyClean(encoded)) return std::nullopt;
  const std::string path = url.path();
  // "/a%2Fb" decodes to the clean "/a/b", so it is not redirected.
  if (alreadyClean(path)) return std::nullopt;
  const std::string clean = CleanPath(path);
  if (clean == path) return std::nullopt;
  // Put together by hand: url::set_path of Boost 1.81 writes "/" as "/./".
  std::string location;
  if (url.has_scheme()) location.append(url.scheme()).append(":");
  if (url.has_authority()) location.append("//").append(url.encoded_authority());
  location.append(EscapeOutside(clean));
  if (url.has_query()) location.append("?").append(url.encoded_query());
  if (url.has_fragment()) location.append("#").append(url.encoded_fragment());
  return location;
}

Handler Route(Handler handler) {
  auto next = std::make_shared<const Handler>(std::move(handler));
  // Not a coroutine itself: a clean path's request is the next handler's
  // awaitable, with no frame around it. The server holds this handler, and
  // so `next`, while the request lasts.
  return [next](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    if (auto location = RedirectLocation(r.url)) return redirect(w, std::move(*location));
    return (*next)(w, r);
  };
}

}  // namespace platform::http_server
