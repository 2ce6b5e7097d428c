// Moving bytes from one socket to another through a pipe, inside the kernel
// (Linux splice(2)): a large body then never passes through our memory, and
// is not copied twice on its way. Elsewhere no pipe opens and callers copy.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <tuple>

namespace platform::net {

// A pipe with both ends non-blocking, closed with it.
class SplicePipe {
 public:
  // A new pipe; null when the system gives none (descriptors run out, or
  // splicing is not supported here).
  static std::unique_ptr<SplicePipe> Open();
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  int in() const { return in_; }    // the end written to
  int out() const { return out_; }  // the end read from
  // What the pipe holds at most.
  std::size_t capacity() const { return capacity_; }

 private:
  SplicePipe(int out, int in, std::size_t capacity) : out_(out), in_(in), capacity_(capacity) {}
  int out_;
  int in_;
  std::size_t capacity_;
};

// One splice(2) call, neither end waiting: the count moved, 0 at the end of
// the socket's stream; `ec` would_block when nothing could move now.
std::size_t SpliceFromSocket(int socket, int pipeIn, std::size_t max, boost::system::error_code& ec);
// The same towards a socket, where a peer that has gone gives an error,
// never a signal.
std::size_t SpliceToSocket(int pipeOut, int socket, std::size_t max, boost::system::error_code& ec);

// Puts `socket` in non-blocking mode, unless it is already.
template <class Socket>
void MakeNonBlocking(Socket& socket, boost::system::error_code& ec) {
  ec = {};
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
}

// Moves up to `max` bytes that arrive on `socket` into `pipeIn`, which has
// room for them, waiting until some arrive: the count, 0 when the peer has
// closed.
template <class Socket>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> SpliceIn(Socket& socket, int pipeIn,
                                                                                   std::size_t max) {
  boost::system::error_code ec;
  MakeNonBlocking(socket, ec);
  if (ec) co_return std::tuple{ec, std::size_t{0}};
  for (;;) {
    const std::size_t n = SpliceFromSocket(socket.native_handle(), pipeIn, max, ec);
    if (ec != boost::asio::error::would_block) co_return std::tuple{ec, n};
    auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return std::tuple{waited, std::size_t{0}};
  }
}

// Moves all `n` bytes waiting in the pipe behind `pipeOut` to `socket`,
// waiting for room.
template <class Socket>
boost::asio::awaitable<boost::system::error_code> SpliceOut(int pipeOut, Socket& socket, std::size_t n) {
  boost::system::error_code ec;
  MakeNonBlocking(socket, ec);
  while (!ec && n > 0) {
    const std::size_t moved = SpliceToSocket(pipeOut, socket.native_handle(), n, ec);
    n -= moved;
    if (ec == boost::asio::error::would_block) {
      auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_write,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      ec = waited;
    }
  }
  co_return ec;
}

}  // namespace platform::net
