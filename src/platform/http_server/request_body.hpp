// The body of a request on a local connection, read from the socket as
// the handler (or a task it hands the body to) asks for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/http/body_reader.hpp"
#include "platform/http/header.hpp"
#include "platform/http_server/conn.hpp"
#include "platform/http_server/request_parser.hpp"

namespace platform::http_server {

class requestBody final : public http::BodyReader {
 public:
  // A body of `length` bytes (> 0).
  requestBody(std::shared_ptr<connState> conn, std::uint64_t length, bool expectContinue);
  // A chunked body, read through `parser` (which has read the head); the
  // trailer fields go into `trailer` at the end of the body.
  requestBody(std::shared_ptr<connState> conn, std::shared_ptr<requestParser> parser,
              std::shared_ptr<http::Header> trailer, bool expectContinue);

  // Sends "100 Continue" first when the client asked for it and no final
  // head has gone out yet. Errors: "unexpected EOF" when the client ends
  // the connection inside the body, "http: invalid Read on closed Body"
  // after Close or once the handler has returned, a socket's error text,
  // "http: malformed chunked encoding".
  boost::asio::awaitable<errors::Result<std::size_t>> Read(
      boost::asio::mutable_buffer buffer) override;
  void Close() override { closed_ = true; }

  // The handler has returned: later reads fail. On the connection's executor.
  void detach() { detached_ = true; }

  // Reads away what is left of the body, at most `limit` bytes, and gives
  // whether the body ended cleanly, so that the connection can read the
  // next request. False when the body is longer, broken, still being read
  // by another task, or was never asked for with "100 Continue". On the
  // executor, after detach().
  boost::asio::awaitable<bool> drain(std::size_t limit);

  // The client waits for "100 Continue" that was never sent: whether it
  // sends the body is unknown, so the connection cannot be reused.
  bool continuePending() const { return expectContinue_ && !continueSent_; }

  // The body's framing turned out broken.
  const bool& malformed() const { return malformed_; }

 private:
  boost::asio::awaitable<errors::Result<std::size_t>> readOnConnExecutor(
      boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<errors::Result<std::size_t>> readSome(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<errors::Result<std::size_t>> readLength(boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<errors::Result<std::size_t>> readChunked(boost::asio::mutable_buffer buffer);

  std::shared_ptr<connState> conn_;
  std::uint64_t remaining_ = 0;  // length-framed bodies
  std::shared_ptr<requestParser> parser_;  // chunked bodies
  const bool expectContinue_;
  bool continueSent_ = false;
  bool detached_ = false;
  bool inFlight_ = false;  // a read is waiting on the socket
  bool ended_ = false;
  bool malformed_ = false;
  errors::Error error_;
  std::atomic<bool> closed_ = false;
};

}  // namespace platform::http_server
