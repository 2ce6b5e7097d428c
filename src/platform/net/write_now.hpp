// Writing to a plain socket without a round through the scheduler.
//
// An asynchronous write that completes at once (the send buffer had room:
// nearly always for a head or a small body) still queues its completion,
// and every round of queued completions costs the reactor a poll of its
// own. Writing first in non-blocking mode lets the caller go straight on;
// only what the socket cannot take now waits asynchronously.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>

namespace platform::net {

// Puts `socket` in the non-blocking mode WriteNow needs. Asynchronous
// operations on it work as before; WriteNow writes nothing if this failed.
template <class Socket>
void EnableWriteNow(Socket& socket) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
}

// Writes what the socket takes of `buffers` without waiting and returns
// the count: 0 when its send buffer is full or it is not in non-blocking
// mode. `ec` holds a failure of the write itself (a reset, a broken pipe).
template <class Socket, class Buffers>
std::size_t WriteNow(Socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  ec = {};
  if (!socket.non_blocking()) return 0;
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return n;
}

// Writes what follows the first `written` bytes of `buffers`, waiting for
// room; returns the failure, if any, and the count of all bytes written.
template <class Socket, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WriteRest(
    Socket& socket, const Buffers& buffers, std::size_t written) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  auto [ec, n] = co_await boost::asio::async_write(
      socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::tuple{ec, written + n};
}

}  // namespace platform::net
