#include "platform/http/conn.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "platform/net/endpoint_text.hpp"
#include "platform/net/idle_socket.hpp"
#include "platform/net/splice.hpp"
#include "platform/net/write_now.hpp"

namespace platform::http {
namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The connection's "local->remote" text, and its protocol.
std::string addressesOf(tcp::socket& s, tcp& protocol) {
  error_code ec1;
  error_code ec2;
  const auto local = s.local_endpoint(ec1);
  const auto remote = s.remote_endpoint(ec2);
  if (!ec1) protocol = local.protocol();
  if (ec1 || ec2) return {};
  return net::EndpointText(local) + "->" + net::EndpointText(remote);
}

asio::io_context& homeOf(const Executor& executor) {
  asio::io_context* context = ContextOf(executor);
  if (context == nullptr) throw std::logic_error("a connection's executor must be an io_context's");
  return *context;
}

}  // namespace

asio::io_context* ContextOf(const Executor& executor) {
  using ContextExecutor = asio::io_context::executor_type;
  if (const auto* plain = executor.target<ContextExecutor>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<ContextExecutor>>())
    return &strand->get_inner_executor().context();
  return nullptr;
}

bool RunningIn(const Executor& executor) {
  using ContextExecutor = asio::io_context::executor_type;
  if (const auto* plain = executor.target<ContextExecutor>())
    return plain->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<ContextExecutor>>())
    return strand->running_in_this_thread();
  return false;
}

Conn::Conn(Executor executor, tcp::socket socket, std::string key)
    : executor_(std::move(executor)),
      home_(&homeOf(executor_)),
      plain_(std::make_unique<tcp::socket>(std::move(socket))),
      key_(std::move(key)),
      timer_(executor_) {
  net::EnableWriteNow(*plain_);
  addresses_ = addressesOf(*plain_, protocol_);
}

Conn::Conn(Executor executor, std::unique_ptr<TlsStream> stream, std::string key)
    : executor_(std::move(executor)),
      home_(&homeOf(executor_)),
      tls_(std::move(stream)),
      key_(std::move(key)),
      timer_(executor_) {
  addresses_ = addressesOf(tls_->next_layer(), protocol_);
}

tcp::socket& Conn::socket() { return tls_ ? tls_->next_layer() : *plain_; }

void Conn::Adopt(const Executor& executor) {
  asio::io_context& home = homeOf(executor);
  executor_ = executor;
  if (&home != home_) moveHome();
}

void Conn::moveHome() {
  // Over TLS only the socket under the stream moves: the session's state
  // and the bytes it holds belong to no io_context.
  // A socket that cannot be released is closed; the exchange on it fails
  // where it is. Its protocol was noted when it was made: asking again
  // would cost a system call on every move.
  tcp::socket& current = socket();
  error_code ec;
  const auto fd = current.release(ec);
  if (ec) return;
  tcp::socket moved(executor_);
  if (moved.assign(protocol_, fd, ec); ec) ::close(fd);
  current = std::move(moved);
  net::EnableWriteNow(current);
  // The earlier timer's wait ends aborted, and its handler, if still due,
  // finds its generation past.
  ++deadlineGeneration_;
  timer_ = asio::steady_timer(executor_);
  home_ = &homeOf(executor_);
}

// These hand back the operation's own awaitable rather than await it in a
// coroutine of their own: a frame less per read, many per request.
asio::awaitable<std::tuple<error_code>> Conn::Handshake() { return tls_->Handshake(); }

asio::awaitable<std::tuple<error_code, std::size_t>> Conn::ReadSome(asio::mutable_buffer buffer) {
  if (tls_) return tls_->ReadSome(buffer);
  return plain_->async_read_some(buffer, kToken);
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
  if (tls_) co_return co_await tls_->WriteRest(buffers, written);
  co_return co_await net::WriteRest(*plain_, buffers, written);
}

bool Conn::WriteNow(const std::array<asio::const_buffer, 3>& buffers, error_code& ec, std::size_t& written) {
  if (tls_) return tls_->WriteNow(buffers, ec, written);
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
  timer_.async_wait(
      asio::bind_executor(executor_, [self = shared_from_this(), generation](error_code ec) {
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

bool Conn::RecordWaiting() { return tls_ && tls_->RecordWaiting(); }

bool Conn::IdleBroken() {
  const net::IdleState state = net::PeekIdle(socket().native_handle());
  if (state.closed) return true;
  // Bytes nobody asked for: on plain HTTP a response to nothing, which would
  // pass for the next one. Over TLS they are most likely records the
  // server sends after the handshake (session tickets), which the next read
  // consumes on its way.
  return state.readable && !tls_;
}

}  // namespace platform::http
