/*
 * Answers a readiness probe with a fixed text, consulting neither the authority nor the store; the
 * instantiations at the end let other files call the template for both stream types.
 */
#include "registry_emulator/status.hpp"

namespace registry_emulator {

namespace asio = boost::asio;
namespace http = boost::beast::http;

template <class Stream>
asio::awaitable<void> registryStatus(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::get && !x.isHead()) {
    co_await methodNotAllowed(x, "GET, HEAD");
    co_return;
  }
  co_await replyText(x, http::status::ok, "ok");
}

template asio::awaitable<void> registryStatus(Exchange<PlainStream>&);
template asio::awaitable<void> registryStatus(Exchange<TlsStream>&);

}  // namespace registry_emulator
