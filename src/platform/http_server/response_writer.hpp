// The response of one request on a local connection: the server's own
// framing around what the handler writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_server/conn.hpp"
#include "platform/http_server/handler.hpp"
#include "platform/http_server/request_body.hpp"

namespace platform::http_server {

// Framing: a "Content-Length" set by the handler is sent and never
// exceeded. Otherwise the first kBufferedBodyBytes of the body are held
// back: a body that ends within them gets a "Content-Length"; a longer one
// goes chunked to HTTP/1.1 clients and until the connection closes to
// HTTP/1.0 clients. Past the held bytes every Write goes out at once (one
// chunk per Write). The head gets "Date" and a sniffed "Content-Type" when
// the handler set none; the handler's "Transfer-Encoding", "Connection",
// "Keep-Alive" and "Trailer" fields are dropped ("Connection: close" is
// honoured).
class connWriter final : public ResponseWriter {
 public:
  // `body` (may be null) is the request's body; `version` 10 or 11;
  // `keepAlive` whether the request allows another one after it.
  connWriter(connState& conn, requestBody* body, bool headRequest, unsigned version, bool keepAlive);
  ~connWriter() override;
  connWriter(const connWriter&) = delete;
  connWriter& operator=(const connWriter&) = delete;

  http::Header& header() override { return header_; }
  boost::asio::awaitable<errors::Error> WriteHeader(int statusCode) override;
  errors::Error SetStatus(int statusCode) override;
  errors::Error SetRelayedStatus(int statusCode, std::int64_t declaredLength) override;
  boost::asio::awaitable<errors::Result<std::size_t>> Write(boost::asio::const_buffer data) override;
  std::optional<errors::Result<std::size_t>> WriteAtOnce(boost::asio::const_buffer data) override;
  bool TakesFromPipe() const override;
  boost::asio::awaitable<errors::Result<std::size_t>> WriteFromPipe(int pipeOut, std::size_t n) override;
  void Abort() override { aborted_ = true; }

  // Completes the response once the handler has returned: the head when it
  // has not gone out, the last chunk. Gives whether the connection can
  // read another request.
  boost::asio::awaitable<bool> finish();

  // The status sent or to be sent; 0 while none is set.
  int status() const { return status_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  bool bodyAllowed() const;
  // SetStatus, with the declared length given or else read from the fields.
  errors::Error fixStatus(int statusCode, std::optional<std::int64_t> declaredLength);
  // Checks and counts the bytes of a Write and, while the head has not
  // gone out, holds them when they fit: Write's answer when that is all it
  // has to do, nothing when they must be sent.
  std::optional<errors::Result<std::size_t>> accept(boost::asio::const_buffer data);
  // The write of the head with the held bytes and `more`, the framing
  // fixed and the head completed; `done`: the handler has returned, so the
  // held bytes are the whole body. The buffers stay valid until the next
  // call.
  std::array<boost::asio::const_buffer, 5> stageCommit(bool done, boost::asio::const_buffer more);
  // Writes what stageCommit gives.
  boost::asio::awaitable<errors::Error> commit(bool done, boost::asio::const_buffer more);
  // The body's framing, and its field in the head.
  void chooseFraming(bool done);
  // The fields the server adds ("Content-Type", "Date", "Connection") and
  // the head's end.
  void completeHead(bool done, boost::asio::const_buffer more);
  boost::asio::awaitable<errors::Error> sendBody(boost::asio::const_buffer data);
  errors::Error fail(const boost::system::error_code& ec);

  // A chunk's size line.
  struct chunkLine {
    chunkLine() = default;
    explicit chunkLine(std::size_t size);
    boost::asio::const_buffer buffer() const { return {text, length}; }
    char text[24] = {};
    std::size_t length = 0;
  };

  // The writer lives in the frame of the request's coroutine, a few bytes
  // under the 1020 that Asio recycles: a larger frame costs two heap calls
  // per request.
  connState& conn_;
  requestBody* const body_;
  const bool headRequest_;
  const unsigned version_;
  bool keepAlive_;

  http::Header header_;
  int status_ = 0;
  std::string head_;  // status line and the handler's fields, fixed at WriteHeader
  bool hasDate_ = false;
  bool hasType_ = false;  // "Content-Type" or "Content-Encoding" set
  std::int64_t declared_ = -1;

  std::unique_ptr<char[]> held_;
  std::size_t heldSize_ = 0;
  std::uint64_t written_ = 0;
  Framing framing_ = Framing::None;
  bool committed_ = false;
  chunkLine firstChunk_;  // the size line of the body bytes the head carries
  bool aborted_ = false;
  errors::Error error_;
};

}  // namespace platform::http_server
