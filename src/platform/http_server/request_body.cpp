/*
 * Streams one request body from the connection to whoever reads it, framed either by a declared
 * length or by chunked encoding. A read hops onto the connection's executor, settles "100
 * Continue" if the client waits for it, then takes bytes from the shared connection buffer or the
 * socket. The end and the first error are remembered, so later reads repeat them without touching
 * the socket. After the handler is done, draining uses the same inner read to leave the connection
 * at the start of the next request.
 */
#include "platform/http_server/request_body.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/runtime/runtime.hpp"

namespace platform::http_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Read buffer while a chunked body streams through the parser: the parser
// reads no more than the buffer's free room at a time.
constexpr std::size_t kChunkedReadBuffer = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// The length must be above 0 because ended_ is set only after a read has brought remaining_ down
// to 0.
requestBody::requestBody(std::shared_ptr<connState> conn, std::uint64_t length, bool expectContinue)
    : conn_(std::move(conn)), remaining_(length), expectContinue_(expectContinue) {}

requestBody::requestBody(std::shared_ptr<connState> conn, std::shared_ptr<requestParser> parser,
                         std::shared_ptr<http::Header> trailer, bool expectContinue)
    : conn_(std::move(conn)), parser_(std::move(parser)), expectContinue_(expectContinue) {
  parser_->setTrailer(std::move(trailer));
}

asio::awaitable<errors::Result<std::size_t>> requestBody::Read(asio::mutable_buffer buffer) {
  // The handler, and the HTTP client sending the body upstream on its
  // behalf, mostly read on the connection's executor already; other tasks
  // read through it.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  co_return co_await runtime::RunOn(current, conn_->socket.get_executor(),
                                    readOnConnExecutor(buffer));
}

asio::awaitable<errors::Result<std::size_t>> requestBody::readOnConnExecutor(
    asio::mutable_buffer buffer) {
  // Checked after the hop, since detached_ is plain state of the executor; closed_ is atomic.
  if (closed_ || detached_) co_return errors::New("http: invalid Read on closed Body");
  // A result of 0 bytes means the end of the body, so an empty buffer must be an error.
  if (buffer.size() == 0) co_return errors::New("http: Read with an empty buffer");
  if (expectContinue_ && !continueSent_) {
    // Set before the write suspends, so the interim response is tried only once.
    continueSent_ = true;
    if (!conn_->headSent) {
      inFlight_ = true;
      const auto ec = co_await conn_->write(asio::buffer(kContinue));
      inFlight_ = false;
      // Kept in error_, which readSome returns at once.
      if (ec) error_ = errors::New(ioErrorText("write", conn_->local, conn_->remote, ec));
    }
  }
  co_return co_await readSome(buffer);
}

asio::awaitable<errors::Result<std::size_t>> requestBody::readSome(asio::mutable_buffer buffer) {
  if (error_) co_return error_;
  if (ended_) co_return std::size_t{0};
  inFlight_ = true;
  errors::Result<std::size_t> n = std::size_t{0};
  if (parser_)
    n = co_await readChunked(buffer);
  else
    n = co_await readLength(buffer);
  inFlight_ = false;
  if (!n) error_ = n.Err();
  co_return n;
}

asio::awaitable<errors::Result<std::size_t>> requestBody::readLength(asio::mutable_buffer buffer) {
  // The minimum is taken in 64 bits, before narrowing. Capping at remaining_ leaves a pipelined
  // next request in the connection's buffer.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  std::size_t n = 0;
  if (conn_->buffer.size() > 0) {
    n = asio::buffer_copy(asio::buffer(buffer.data(), want), conn_->buffer.data());
    conn_->buffer.consume(n);
  } else {
    // Straight into the caller's buffer: a large upload is copied once.
    auto [ec, got] = co_await conn_->socket.async_read_some(asio::buffer(buffer.data(), want),
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return errors::New("unexpected EOF");
    conn_->received(got);
    if (ec) co_return errors::New(ioErrorText("read", conn_->local, conn_->remote, ec));
    n = got;
  }
  remaining_ -= n;
  if (remaining_ == 0) ended_ = true;
  co_return n;
}

asio::awaitable<errors::Result<std::size_t>> requestBody::readChunked(asio::mutable_buffer buffer) {
  requestParser& parser = *parser_;
  if (conn_->buffer.capacity() < kChunkedReadBuffer) conn_->buffer.reserve(kChunkedReadBuffer);
  for (;;) {
    if (parser.is_done()) {
      ended_ = true;
      co_return std::size_t{0};
    }
    parser.setOutput(buffer.data(), buffer.size());
    // With 100 bytes before, 40 after and 300 consumed, 240 came off the socket.
    const std::size_t before = conn_->buffer.size();
    auto [ec, consumed] = co_await bhttp::async_read_some(conn_->socket, conn_->buffer, parser,
                                                          asio::as_tuple(asio::use_awaitable));
    // What came off the socket: what the buffer gained and what the parser took from it.
    conn_->received(conn_->buffer.size() + consumed - before);
    const std::size_t got = parser.produced();
    // The caller's buffer is only lent for this read.
    parser.setOutput(nullptr, 0);
    // The output is full, which is no failure: the next read continues from here.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream)
      co_return errors::New("unexpected EOF");
    // The category is shared by Beast's HTTP errors, so any parser error not handled above counts
    // as malformed.
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
      malformed_ = true;
      co_return errors::New("http: malformed chunked encoding");
    }
    if (ec) co_return errors::New(ioErrorText("read", conn_->local, conn_->remote, ec));
    if (parser.is_done()) ended_ = true;
    // A pass may parse only chunk framing; returning its 0 would look like the end, so the loop
    // goes on.
    if (got > 0) co_return got;
  }
}

// Calls readSome directly, as Read refuses once the body is detached.
asio::awaitable<bool> requestBody::drain(std::size_t limit) {
  if (error_) co_return false;
  if (ended_) co_return true;
  if (inFlight_ || continuePending()) co_return false;
  // A declared length is judged before reading anything; a chunked body has to be counted as it
  // arrives.
  if (!parser_ && remaining_ > limit) co_return false;
  std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (!ended_) {
    auto n = co_await readSome(asio::buffer(scratch));
    if (!n) co_return false;
    total += *n;
    if (total > limit) co_return false;
  }
  co_return true;
}

}  // namespace platform::http_server
