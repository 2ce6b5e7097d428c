/*
 * Serves the metrics text and a health check over HTTP, and reads the port setting. Endpoint()
 * hands out serve(), which picks the answer by path, then method, and sends it through reply().
 */
#include "metrics/endpoint.hpp"

#include <string>

#include "metrics/counters.hpp"
#include "metrics/health.hpp"
#include "metrics/text_format.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/url/url.hpp"

namespace metrics {

namespace http_server = platform::http_server;
using boost::asio::awaitable;

namespace {

// `body` is taken by value so that it lives in the coroutine's frame until the write from its
// buffer has ended.
awaitable<void> reply(http_server::ResponseWriter& w, int status, std::string_view type, std::string body) {
  w.header().Set("Content-Type", std::string(type));
  w.header().Set("Content-Length", std::to_string(body.size()));
  // A scraper must see the counts of now.
  w.header().Set("Cache-Control", "no-store");
  // Both results are dropped: once the client cannot be written to, there is nobody left to tell.
  [[maybe_unused]] auto head = co_await w.WriteHeader(status);
  [[maybe_unused]] auto sent = co_await w.Write(boost::asio::buffer(body));
}

awaitable<void> serve(http_server::ResponseWriter& w, http_server::ServerRequest& r) {
  constexpr std::string_view plain = "text/plain; charset=utf-8";
  // Encoded as received: "/metrics" is spelled one way.
  const std::string_view path = r.url.encoded_path();
  const bool known = path == "/healthz" || path == "/metrics";
  // Comes before the method check, so a POST to an unknown path gets 404 and not 405.
  if (!known) co_return co_await reply(w, 404, plain, "404 page not found\n");
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().Set("Allow", "GET, HEAD");
    co_return co_await reply(w, 405, plain, "405 method not allowed\n");
  }
  if (path == "/healthz") {
    // While draining, only the health check changes; /metrics still answers 200.
    if (Draining()) co_return co_await reply(w, 503, plain, "draining");
    co_return co_await reply(w, 200, plain, "ok");
  }
  co_return co_await reply(w, 200, kTextContentType, Scrape());
}

}  // namespace

http_server::Handler Endpoint() { return serve; }

platform::errors::Result<int> ParsePort(std::string_view text) {
  const auto port = platform::url::PortNumber(text);
  // 0 is refused along with text that is no port number.
  if (!port || *port == 0)
    return platform::fmt::Errorf("SLP_METRICS_PORT=%q: not a port number (1-65535)", std::string(text));
  return *port;
}

}  // namespace metrics
