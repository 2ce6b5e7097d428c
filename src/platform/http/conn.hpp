// One client connection, plain TCP or TLS over TCP, with a deadline that
// shuts it when it passes. Internal to the transport.
//
// Every operation but IdleBroken runs on the connection's executor: that of
// whoever holds the connection, adopted when an exchange begins, so that
// the caller needs no hand-over. Between exchanges (in the idle pool)
// nothing is pending on it but, at most, a stale deadline handler, which
// runs on the executor it was set on and finds itself stale.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "platform/http/deadline.hpp"
#include "platform/tls/client_stream.hpp"

namespace platform::http {

// Where a connection's work runs: an io_context's executor, or a strand on
// one. One thread runs each io_context, so its executor orders the work as
// a strand would, without a strand's queue, lock and shared state.
using Executor = boost::asio::any_io_executor;

// The io_context that `executor` belongs to; null for an executor of
// anything else.
boost::asio::io_context* ContextOf(const Executor& executor);

// Whether the caller runs inside `executor` (in one of its handlers, or, for
// a strand, in the strand), so that state only `executor`'s work touches is
// safe to touch now.
bool RunningIn(const Executor& executor);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using TlsStream = tls::ClientStream;

  // `socket` is connected and bound to `executor`'s io_context.
  Conn(Executor executor, boost::asio::ip::tcp::socket socket, std::string key);
  // `stream` wraps a connected socket bound to `executor`'s io_context; its
  // handshake is still to come.
  Conn(Executor executor, std::unique_ptr<TlsStream> stream, std::string key);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const Executor& executor() const { return executor_; }
  // Moves the connection to `executor`, one of an io_context; only while no
  // operation is pending. Its socket and deadline move to that io_context
  // too, so that their readiness wakes the thread that serves it.
  void Adopt(const Executor& executor);
  // The io_context whose thread waits for the socket's readiness: an
  // exchange run on another one's thread costs a hand-over per operation.
  const boost::asio::io_context& home() const { return *home_; }
  // The idle-pool key: scheme://host:port.
  const std::string& key() const { return key_; }
  // TLS only; null on a plain connection.
  SSL* ssl() { return tls_ ? tls_->native_handle() : nullptr; }
  // "127.0.0.1:5000->127.0.0.1:80", for error texts.
  const std::string& addresses() const { return addresses_; }

  // Set when the connection comes out of the idle pool.
  bool reused() const { return reused_; }
  void markReused() { reused_ = true; }

  // Which way a connection's bulk bytes went: the window a large upload
  // needs is this side's, a large download's the registry's.
  enum class Direction { Sending, Receiving };
  // An exchange that sent and received these many body bytes has ended: a
  // direction that carried kBulkBytes or more has grown its congestion
  // window and buffers, which a large transfer soon after would otherwise
  // build up anew, a round trip at a time. Only while no operation is
  // pending.
  void NoteExchange(std::uint64_t sent, std::uint64_t received) {
    const auto now = std::chrono::steady_clock::now();
    if (sent >= kBulkBytes) lastBulkSent_ = now;
    if (received >= kBulkBytes) lastBulkReceived_ = now;
  }
  // When it last carried that much in `direction`; the clock's epoch when
  // never.
  std::chrono::steady_clock::time_point lastBulk(Direction direction) const {
    return direction == Direction::Sending ? lastBulkSent_ : lastBulkReceived_;
  }
  static constexpr std::uint64_t kBulkBytes = 1 << 20;

  boost::asio::awaitable<std::tuple<boost::system::error_code>> Handshake();
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);
  // Plain connections only: moves up to `max` bytes as they arrive into the
  // pipe behind `pipeIn`, which has room for them, without reading them
  // into memory; 0 when the peer has closed.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> SpliceIn(int pipeIn,
                                                                                     std::size_t max);
  bool plain() const { return plain_ != nullptr; }
  // TLS only: whether a whole record of the largest size waits in the
  // socket, so that a read now completes without waiting for the peer.
  bool RecordWaiting();
  // Writes all of the (up to three) buffers.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Write(
      std::array<boost::asio::const_buffer, 3> buffers);
  // Writes what the socket takes at once, without waiting (over TLS, as
  // records): true when that was all of `buffers` or the write failed
  // (`ec`, `written` either way); false when the rest is for WriteRest.
  bool WriteNow(const std::array<boost::asio::const_buffer, 3>& buffers, boost::system::error_code& ec,
                std::size_t& written);
  // Writes `buffers` after the first `written` bytes, which WriteNow took.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WriteRest(
      std::array<boost::asio::const_buffer, 3> buffers, std::size_t written);

  // From now on the connection is shut at `deadline` (kNoDeadline: never),
  // which fails whatever operation is pending; TimedOut() tells it apart.
  void SetDeadline(Deadline deadline);
  bool TimedOut() const { return timedOut_; }

  // Shuts the connection; pending operations fail. Idempotent.
  void Close();
  // Shuts the sending side only: a pending write fails, while what the
  // server still sends can be read.
  void StopSending();

  // Whether an idle connection was closed by the peer, or, on plain HTTP,
  // got bytes nobody asked for. Looks at the socket without reading; safe
  // from any thread while the connection sits in the pool.
  bool IdleBroken();

 private:
  boost::asio::ip::tcp::socket& socket();
  // Registers the socket and the deadline with executor_'s io_context.
  void moveHome();

  Executor executor_;
  boost::asio::io_context* home_;
  std::unique_ptr<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<TlsStream> tls_;
  std::string key_;
  std::string addresses_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  bool reused_ = false;
  std::chrono::steady_clock::time_point lastBulkSent_{};
  std::chrono::steady_clock::time_point lastBulkReceived_{};
  boost::asio::steady_timer timer_;
  // Read by deadline handlers that may run on an executor the connection
  // has left.
  std::atomic<std::uint64_t> deadlineGeneration_ = 0;
  bool timedOut_ = false;
};

}  // namespace platform::http
