// The request in flight on one emulator connection and the ways to answer
// it: every handler reads bodies and sends replies through these, so that
// they frame, time and count alike. Everything here is a template over the
// connection's stream and exists for PlainStream and TlsStream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "registry_emulator/server.hpp"
#include "registry_emulator/tls_stream.hpp"

namespace registry_emulator {

using PlainStream = boost::beast::tcp_stream;

inline constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// One buffer of this size per connection carries every body in and out.
inline constexpr std::size_t kPieceSize = 64 * 1024;
// Bounds each read or write of a piece, so a stalled peer cannot hold a
// connection for ever while a slow but moving transfer never times out.
inline constexpr auto kIoTimeout = std::chrono::seconds(60);

inline constexpr std::string_view kServerName = "registry-emulator";
inline constexpr std::string_view kOctets = "application/octet-stream";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

// Writes `message` to standard error after the date and time, in one write,
// so that lines of concurrent connections never interleave.
void logLine(std::string_view message);

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using Head = boost::beast::http::response_header<>;

// The request in flight on a connection, with what the connection's loop
// lends it, and what the request did, for the log line and the connection.
template <class Stream>
struct Exchange {
  Stream& stream;
  boost::beast::flat_buffer& buffer;  // bytes read past the head
  Parser& parser;
  std::span<char> piece;
  const ServerSettings& settings;

  unsigned status = 0;  // 0 until a response head went out
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  bool keepAlive = true;
  bool continueSent = false;

  const boost::beast::http::request<boost::beast::http::buffer_body>& request() const {
    return parser.get();
  }
  std::string_view field(boost::beast::http::field name) const { return request()[name]; }
  bool isHead() const { return request().method() == boost::beast::http::verb::head; }
};

// A part of a response body produced into the connection's piece buffer.
struct Piece {
  std::size_t size = 0;
  bool last = false;
};

// Takes each part of a request body as it is read; borrowed for the call.
using BodySink = std::function<void(std::string_view)>;
// Fills the buffer it is given with the next part of a response body.
using BodySource = std::function<platform::errors::Result<Piece>(std::span<char>)>;

// Every read or write of the stream after this call ends by `after` from now.
template <class Stream>
void expire(Stream& stream, std::chrono::steady_clock::duration after);

// Reads the rest of the request body through the piece buffer and hands
// each part to `sink`. Sends "100 Continue" first when the client waits for
// it. A failure leaves the connection unusable.
template <class Stream>
boost::asio::awaitable<platform::errors::Error> readBody(Exchange<Stream>& x, BodySink sink);

// Before any final response: the unread rest of the body is read and
// dropped, so that the connection can carry the next request. A client that
// still waits for "100 Continue" never sent its body: the connection then
// closes after the response instead.
template <class Stream>
boost::asio::awaitable<void> finishBody(Exchange<Stream>& x);

// A response head in the request's HTTP version with the server's name and,
// unless empty, `contentType`.
template <class Stream>
Head makeHead(const Exchange<Stream>& x, boost::beast::http::status status,
              std::string_view contentType);

// Sends a head announcing `length` body bytes, and no body: the answer to
// HEAD.
template <class Stream>
boost::asio::awaitable<void> sendHeadOnly(Exchange<Stream>& x, Head head, std::uint64_t length);

// Sends a response whose body is at hand (to HEAD: its head only).
template <class Stream>
boost::asio::awaitable<void> reply(Exchange<Stream>& x, Head head, std::string body);

template <class Stream>
boost::asio::awaitable<void> replyText(Exchange<Stream>& x, boost::beast::http::status status,
                                       std::string text);

template <class Stream>
boost::asio::awaitable<void> replyJson(Exchange<Stream>& x, boost::beast::http::status status,
                                       std::string json);

// 405 naming the `allowed` methods.
template <class Stream>
boost::asio::awaitable<void> methodNotAllowed(Exchange<Stream>& x, std::string_view allowed);

// Sends `head` and then the body that `source` produces piece by piece into
// the piece buffer: with Content-Length `length` when known, else chunked
// (for HTTP/1.0, which has no chunks, ended by closing the connection).
// `source` gives a Piece or an error; after an error the head is already out,
// so the connection is cut to show the client a truncated body.
template <class Stream>
boost::asio::awaitable<void> streamBody(Exchange<Stream>& x, Head head,
                                        std::optional<std::uint64_t> length, BodySource source);

}  // namespace registry_emulator
