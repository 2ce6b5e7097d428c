// One accepted connection: the state its coroutine, its request body and
// its response writer share, and the coroutine that serves it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/http_server/handler.hpp"
#include "platform/http_server/observer.hpp"
#include "platform/net/write_now.hpp"

namespace platform::http_server {

// One thread runs each io_context, so its executor orders a connection's
// work as a strand would, without a strand's queue, lock and shared state.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// The text of a failed socket operation: "write tcp 127.0.0.1:8080->
// 127.0.0.1:51234: broken pipe".
std::string ioErrorText(std::string_view op, std::string_view local, std::string_view remote,
                        const boost::system::error_code& ec);

// An operating-system error's text, lower-cased in front ("broken pipe").
std::string errorText(const boost::system::error_code& ec);

struct connState;

// The connections of one server, so that a drain can reach them.
struct connSet {
  // Set once: from then on every answer closes its connection.
  std::atomic<bool> draining{false};
  std::mutex mutex;
  std::unordered_set<connState*> open;  // guarded by mutex
};

// Everything here is touched on the socket's executor only: the connection's
// coroutine (and the handler it runs) is on it, and a request body read by
// another task hops onto it for each read.
struct connState : std::enable_shared_from_this<connState> {
  explicit connState(Socket s);
  ~connState();
  connState(const connState&) = delete;
  connState& operator=(const connState&) = delete;

  // The server is draining: the connection must not serve another request.
  bool Draining() const { return set && set->draining.load(std::memory_order_relaxed); }

  Socket socket;
  // Bytes read but not parsed yet: the rest of a head, pipelined requests,
  // the start of a body.
  boost::beast::flat_buffer buffer;
  std::string local;   // "127.0.0.1:8080"
  std::string remote;  // "127.0.0.1:51234"
  // The final head of the current response is written or being written:
  // too late for "100 Continue".
  bool headSent = false;
  // Released with the connection's state (see ServeConn).
  std::shared_ptr<void> whileOpen;
  // The set the connection is in; none for a connection of no server.
  connSet* set = nullptr;
  // Waiting for the first bytes of a request, with no request under way.
  bool idle = false;
  // Null: nobody counts. Outlives the connection (whileOpen holds its owner).
  Observer* observer = nullptr;
  // When the current request's head had arrived, for the observer.
  std::chrono::steady_clock::time_point requestStart;

  void received(std::size_t n) const {
    if (observer && n > 0) observer->Received(n);
  }
  void sent(std::size_t n) const {
    if (observer && n > 0) observer->Sent(n);
  }

  // Writes all of `buffers`. Writes never overlap: a "100 Continue" sent by
  // a body read on another task waits for a response write and vice versa.
  template <class Buffers>
  boost::asio::awaitable<boost::system::error_code> write(const Buffers& buffers);

  // write() in two steps, for callers that would otherwise make a coroutine
  // only to await it: startWrite writes what the socket takes at once when
  // no other write is under way, and is `done` when that was all or the
  // write failed (`ec`). Otherwise finishWrite, awaited with the same
  // buffers, writes the rest.
  struct startedWrite {
    bool done = false;
    boost::system::error_code ec;
    std::size_t sent = 0;
    bool holding = false;  // the write under way is this one
  };
  template <class Buffers>
  startedWrite startWrite(const Buffers& buffers);
  template <class Buffers>
  boost::asio::awaitable<boost::system::error_code> finishWrite(const Buffers& buffers,
                                                                startedWrite started);
  // Moves the `n` bytes waiting in the pipe behind `pipeOut` to the socket,
  // as one write.
  boost::asio::awaitable<boost::system::error_code> spliceFrom(int pipeOut, std::size_t n);

 private:
  // Waits until the write under way has ended (one wake-up; check again).
  boost::asio::awaitable<void> awaitWriter();
  void endWrite() {
    writing_ = false;
    if (waiters_ > 0) writeDone_.cancel();
  }

  bool writing_ = false;
  int waiters_ = 0;
  boost::asio::steady_timer writeDone_;
};

// Serves the requests of `socket` one after another until the client
// closes, a request is malformed or a response ends the connection; starts
// the work and returns. `whileOpen` is held until the connection is done
// with: its release tells the connection's end. The connection is in `set`
// while it lives; `set` must outlive it (whileOpen can see to that). Null
// `observer`: nobody counts.
void ServeConn(Socket socket, std::shared_ptr<const Handler> handler, std::shared_ptr<void> whileOpen = nullptr,
               connSet* set = nullptr, Observer* observer = nullptr);

template <class Buffers>
connState::startedWrite connState::startWrite(const Buffers& buffers) {
  if (writing_) return {};
  writing_ = true;
  startedWrite started;
  started.sent = net::WriteNow(socket, buffers, started.ec);
  sent(started.sent);
  started.done = started.ec || started.sent == boost::asio::buffer_size(buffers);
  started.holding = !started.done;
  if (started.done) endWrite();
  return started;
}

template <class Buffers>
boost::asio::awaitable<boost::system::error_code> connState::finishWrite(const Buffers& buffers,
                                                                         startedWrite started) {
  if (!started.holding) {
    while (writing_) co_await awaitWriter();
    started = startWrite(buffers);
    if (started.done) co_return started.ec;
  }
  auto [ec, n] = co_await net::WriteRest(socket, buffers, started.sent);
  sent(n - started.sent);  // startWrite counted those
  endWrite();
  co_return ec;
}

template <class Buffers>
boost::asio::awaitable<boost::system::error_code> connState::write(const Buffers& buffers) {
  const startedWrite started = startWrite(buffers);
  if (started.done) co_return started.ec;
  co_return co_await finishWrite(buffers, started);
}

}  // namespace platform::http_server
