#include "registry_emulator/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace registry_emulator {

namespace asio = boost::asio;

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : stream_(boost::beast::tcp_stream(std::move(socket)), context) {}

asio::awaitable<boost::system::error_code> TlsStream::Handshake() {
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> TlsStream::Shutdown() {
  co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

// Bound to the stream's executor, which is the connection's: the TLS
// operations post with blocking.never, which the type-erased handler's own
// executor does not support in Boost 1.81.
void TlsStream::readSome(asio::mutable_buffer buffer, Handler handler) {
  stream_.async_read_some(buffer, asio::bind_executor(stream_.get_executor(), std::move(handler)));
}

void TlsStream::writeSome(asio::const_buffer buffer, Handler handler) {
  stream_.async_write_some(buffer, asio::bind_executor(stream_.get_executor(), std::move(handler)));
}

}  // namespace registry_emulator
