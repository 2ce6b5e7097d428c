#include "platform/http/conn.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "platform/net/endpoint_text.hpp"
#include "platform/net/idle_socket.hpp"
#include "platform/net/splice.hpp"
#include "platform/net/write_now.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string addressesOf(tcp::socket& s) {
  error_code ec1;
  error_code ec2;
  const auto local = s.local_endpoint(ec1);
  const auto remote = s.remote_endpoint(ec2);
  if (ec1 || ec2) return {};
  return net::EndpointText(local) + "->" + net::EndpointText(remote);
}

using ReadHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// Calls `handler` with (`ec`, `n`) on `executor`, its own: at once when
// already there, or always later when `later` (from inside an initiation,
// as any operation that completes at once).
void complete(ReadHandler handler, const asio::any_io_executor& executor, error_code ec,
              std::size_t n, bool later) {
  // Move-only, so that nothing takes it for a handler to wrap (see
  // idleRead::waiter).
  struct call {
    ReadHandler handler;
    error_code ec;
    std::size_t n;
    call(ReadHandler h, error_code e, std::size_t k) : handler(std::move(h)), ec(e), n(k) {}
    call(call&&) = default;
    call(const call&) = delete;
    void operator()() { std::move(handler)(ec, n); }
    // Queued on a strand from another thread, it takes a block of the
    // thread's cache rather than one from the heap.
    using allocator_type = asio::recycling_allocator<void>;
    allocator_type get_allocator() const { return {}; }
  };
  if (later)
    asio::post(executor, call(std::move(handler), ec, n));
  else
    asio::dispatch(executor, call(std::move(handler), ec, n));
}

}  // namespace

// Its end may run on any thread, as may IdleBroken; the mutex orders both
// with the exchange that takes the connection.
struct Conn::idleRead {
  enum class State { none, pending, ended };

  std::mutex mutex;
  State state = State::none;
  error_code error;
  std::size_t got = 0;     // bytes read, once ended
  std::size_t handed = 0;  // of those, handed over by ReadSome
  // The ReadSome waiting for the read to end, its executor and where its
  // bytes go. Moved by swap only: Asio 1.81's move assignment wraps the
  // handler in itself without end. The executor is kept as it came: the
  // one the type-erased handler gives is made on the heap.
  ReadHandler waiter;
  asio::any_io_executor waiterExecutor;
  asio::mutable_buffer waiterBuffer;
  // Room for most answers' heads, and the whole of small answers.
  std::array<char, kIdleReadBytes> bytes;

  // Once ended: hands what is left to `buffer` and gives the outcome of a
  // read, the error when nothing came. Under the lock.
  std::pair<error_code, std::size_t> handTo(asio::mutable_buffer buffer) {
    if (got == 0) {
      state = State::none;
      return {error, 0};
    }
    const std::size_t n =
        asio::buffer_copy(buffer, asio::buffer(bytes.data() + handed, got - handed));
    handed += n;
    if (handed == got) state = State::none;
    return {error_code(), n};
  }
};

Conn::Conn(Strand strand, tcp::socket socket, std::string key)
    : strand_(std::move(strand)),
      plain_(std::make_unique<tcp::socket>(std::move(socket))),
      key_(std::move(key)),
      timer_(strand_) {
  net::EnableWriteNow(*plain_);
  addresses_ = addressesOf(*plain_);
}

Conn::Conn(Strand strand, std::unique_ptr<TlsStream> stream, std::string key)
    : strand_(std::move(strand)), tls_(std::move(stream)), key_(std::move(key)), timer_(strand_) {
  addresses_ = addressesOf(tls_->next_layer());
}

Conn::~Conn() = default;

tcp::socket& Conn::socket() { return tls_ ? tls_->next_layer() : *plain_; }

// These hand back the operation's own awaitable rather than await it in a
// coroutine of their own: a frame less per read, many per request.
asio::awaitable<std::tuple<error_code>> Conn::Handshake() {
  return tls_->async_handshake(asio::ssl::stream_base::client, kToken);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Conn::ReadSome(asio::mutable_buffer buffer) {
  if (tls_) return tls_->async_read_some(buffer, kToken);
  if (idle_) {
    std::lock_guard lock(idle_->mutex);
    if (idle_->state != idleRead::State::none) {
      // No coroutine of its own: the idle read's end completes this one.
      return asio::async_initiate<decltype(kToken), void(error_code, std::size_t)>(
          [idle = idle_.get(), buffer](auto handler) {
            std::unique_lock held(idle->mutex);
            if (idle->state == idleRead::State::pending) {
              idle->waiterExecutor = asio::get_associated_executor(handler);
              ReadHandler(std::move(handler)).swap(idle->waiter);
              idle->waiterBuffer = buffer;
              return;
            }
            // It has ended.
            const auto [ec, n] = idle->handTo(buffer);
            held.unlock();
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            complete(ReadHandler(std::move(handler)), executor, ec, n, true);
          },
          kToken);
    }
  }
  return plain_->async_read_some(buffer, kToken);
}

void Conn::ReadWhileIdle() {
  if (!plain_) return;
  if (!idle_) idle_ = std::make_unique<idleRead>();
  {
    std::lock_guard lock(idle_->mutex);
    if (idle_->state != idleRead::State::none) return;
    idle_->state = idleRead::State::pending;
    idle_->error = {};
    idle_->got = idle_->handed = 0;
  }
  // Not on a strand: the end touches the state under its lock only, and
  // completes a waiting ReadSome on that one's own executor.
  auto ended = [self = weak_from_this()](error_code ec, std::size_t n) {
    const auto conn = self.lock();
    if (!conn) return;
    idleRead& idle = *conn->idle_;
    ReadHandler waiter;
    asio::any_io_executor executor;
    std::pair<error_code, std::size_t> outcome;
    {
      std::lock_guard lock(idle.mutex);
      idle.state = idleRead::State::ended;
      idle.error = ec;
      idle.got = n;
      if (!idle.waiter) return;
      waiter.swap(idle.waiter);
      executor = std::move(idle.waiterExecutor);
      outcome = idle.handTo(idle.waiterBuffer);
    }
    complete(std::move(waiter), executor, outcome.first, outcome.second, false);
  };
  plain_->async_read_some(
      asio::buffer(idle_->bytes),
      asio::bind_executor(runtime::IoContext().get_executor(), std::move(ended)));
}

asio::awaitable<std::tuple<error_code, std::size_t>> Conn::SpliceIn(int pipeIn, std::size_t max) {
  return net::SpliceIn(*plain_, pipeIn, max);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Conn::Write(
    std::array<asio::const_buffer, 3> buffers) {
  error_code ec;
  std::size_t written = 0;
  if (WriteNow(buffers, ec, written)) co_return std::tuple{ec, written};
  co_return co_await WriteRest(buffers, written);
}

asio::awaitable<std::tuple<error_code, std::size_t>> Conn::WriteRest(
    std::array<asio::const_buffer, 3> buffers, std::size_t written) {
  if (tls_) co_return co_await asio::async_write(*tls_, buffers, kToken);
  co_return co_await net::WriteRest(*plain_, buffers, written);
}

bool Conn::WriteNow(const std::array<asio::const_buffer, 3>& buffers, error_code& ec, std::size_t& written) {
  written = 0;
  if (tls_) return false;
  written = net::WriteNow(*plain_, buffers, ec);
  return ec || written == asio::buffer_size(buffers);
}

void Conn::SetDeadline(Deadline deadline) {
  // A handler of an earlier deadline may already be queued; the generation
  // tells it that it no longer counts.
  const std::uint64_t generation = ++deadlineGeneration_;
  timedOut_ = false;
  if (deadline == kNoDeadline) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(deadline);
  timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), generation](error_code ec) {
    if (ec || generation != self->deadlineGeneration_) return;
    self->timedOut_ = true;
    self->Close();
  }));
}

void Conn::Close() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

void Conn::StopSending() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool Conn::IdleBroken() {
  if (idle_) {
    std::lock_guard lock(idle_->mutex);
    // The read waits still: nothing came. It ended: the peer closed, or
    // sent what nobody asked for.
    if (idle_->state != idleRead::State::none) return idle_->state == idleRead::State::ended;
  }
  const net::IdleState state = net::PeekIdle(socket().native_handle());
  if (state.closed) return true;
  // Bytes nobody asked for: on plain HTTP a response to nothing, which would
  // pass for the next one. Over TLS they are most likely records the
  // server sends after the handshake (session tickets), which the next read
  // consumes on its way.
  return state.readable && !tls_;
}

}  // namespace platform::http
