#include "simpleLittleProxy/loopback_guard.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "platform/fmt/ascii.hpp"
#include "platform/log/log.hpp"

namespace simpleLittleProxy {

namespace fmt = platform::fmt;
namespace http_server = platform::http_server;
namespace log = platform::log;

namespace {

bool parsesAsLoopback(std::string_view hostAndPort) {
  auto authority = boost::urls::parse_authority(hostAndPort);
  if (!authority || authority->has_userinfo()) return false;
  // An IP literal without its brackets, as an address is parsed.
  const std::string_view host = authority->encoded_host_address();
  if (fmt::EqualFoldAscii(host, "localhost") || fmt::EqualFoldAscii(host, "localhost.")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

bool isLoopbackHost(std::string_view hostAndPort) {
  // A tool sends the same Host with every request: the last one found to
  // be loopback on this thread is not parsed again.
  thread_local std::string lastLoopback;
  // Until something is accepted the stored value is empty, and without the first test an empty
  // argument would match it.
  if (!lastLoopback.empty() && hostAndPort == lastLoopback) return true;
  if (!parsesAsLoopback(hostAndPort)) return false;
  // Stored only after it passed the parse, so a refused value can never be answered from here.
  lastLoopback = hostAndPort;
  return true;
}

namespace {

// "http://localhost:5000" and the like; "null" (sandboxed pages) is not.
bool isLoopbackOrigin(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || !parsed->has_authority()) return false;
  return isLoopbackHost(parsed->encoded_authority());
}

boost::asio::awaitable<void> refuse(http_server::ResponseWriter& w, std::string_view reason) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  co_await w.WriteHeader(403);
  [[maybe_unused]] auto sent = co_await w.Write(boost::asio::buffer(reason.data(), reason.size()));
}

}  // namespace

http_server::Handler refuseBrowserRequests(http_server::Handler next) {
  // Not a coroutine itself: an allowed request is the next handler's
  // awaitable, with no frame around it. The server holds this handler, and
  // so `next`, while the request lasts.
  return [next = std::move(next)](http_server::ResponseWriter& w,
                                  http_server::ServerRequest& r) -> boost::asio::awaitable<void> {
    // Browsers always send "Host"; an HTTP/1.0 tool may send none.
    if (!r.absoluteForm && !r.host.empty() && !isLoopbackHost(r.host)) {
      log::Errorf("refused request for %s from %s: Host %q is not a loopback address",
                  r.requestURI, r.remoteAddr, r.host);
      return refuse(w, "slp serves loopback clients only: Host is not a loopback address\n");
    }
    const auto& origins = r.header->Values("Origin");
    if (!origins.empty() && !isLoopbackOrigin(origins.front())) {
      log::Errorf("refused request for %s from %s: Origin %q is not a loopback origin",
                  r.requestURI, r.remoteAddr, origins.front());
      return refuse(w, "slp serves loopback clients only: Origin is not a loopback origin\n");
    }
    return next(w, r);
  };
}

}  // namespace simpleLittleProxy
