/*
 * Reads request bodies and writes responses for one request, keeping its state in the Exchange.
 * Each final response first runs finishBody, so that unread body bytes are not taken for the next
 * request, and only then copies keepAlive into the head, since finishBody may clear it. A failed
 * read or write clears keepAlive, and nothing here sets it again. Bodies in both directions share
 * x.piece, which is why reading must end before a response body is produced.
 */
#include "registry_emulator/exchange.hpp"

#include <unistd.h>

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>

namespace registry_emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace errors = platform::errors;

// Version 11 stands for HTTP/1.1; interim responses such as 100 do not exist in 1.0, so the header
// is ignored there.
template <class Stream>
bool expectsContinue(const Exchange<Stream>& x) {
  return x.request().version() >= 11 &&
         beast::iequals(x.field(http::field::expect), "100-continue");
}

}  // namespace

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a local struct, unlike localtime, whose shared result concurrent connections could
  // overwrite.
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  // The first write normally takes the whole line; the loop covers a short one. An error drops the
  // rest, since there is nowhere left to report it.
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The deadline belongs to the TCP stream, which for TLS lies beneath the encryption layer. It is a
// fixed point in time, so callers renew it before each operation.
template <class Stream>
void expire(Stream& stream, std::chrono::steady_clock::duration after) {
  beast::get_lowest_layer(stream).expires_after(after);
}

template <class Stream>
asio::awaitable<errors::Error> readBody(Exchange<Stream>& x, BodySink sink) {
  // Also true for a request without a body, which thus never triggers a "100 Continue".
  if (x.parser.is_done()) co_return errors::Error();
  if (expectsContinue(x) && !x.continueSent) {
    http::response<http::empty_body> go{http::status::continue_, x.request().version()};
    expire(x.stream, kIoTimeout);
    auto [ec, n] = co_await http::async_write(x.stream, go, kToken);
    if (ec) {
      x.keepAlive = false;
      co_return errors::New(ec.message());
    }
    x.continueSent = true;
  }
  // Body bytes arrive through the read buffer: room for a piece's worth
  // lets each read take that much off the socket.
  x.buffer.reserve(kPieceSize);
  auto& body = x.parser.get().body();
  while (!x.parser.is_done()) {
    // The parser advances these two fields as it stores bytes, so they are reset to the whole
    // piece before each read.
    body.data = x.piece.data();
    body.size = x.piece.size();
    expire(x.stream, kIoTimeout);
    auto [ec, n] = co_await http::async_read(x.stream, x.buffer, x.parser, kToken);
    // Reports that the piece is full, not a failure: the bytes are handed on and the next round
    // offers the space again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      x.keepAlive = false;
      co_return errors::New(ec.message());
    }
    // body.size is now the space left over: 1000 unused of 65536 means 64536 bytes arrived. The
    // parser has removed any chunk framing, so bytesIn counts body bytes alone.
    const std::size_t got = x.piece.size() - body.size;
    x.bytesIn += got;
    // The view points into the piece, which the next round overwrites, so the sink must use or
    // copy it before returning.
    if (got > 0) sink(std::string_view(x.piece.data(), got));
  }
  co_return errors::Error();
}

template <class Stream>
asio::awaitable<void> finishBody(Exchange<Stream>& x) {
  if (x.parser.is_done()) co_return;
  // Reading here would wait for a body the client is holding back, so the connection is given up
  // instead.
  if (expectsContinue(x) && !x.continueSent) {
    x.keepAlive = false;
    co_return;
  }
  // The result can be ignored because a failure has already cleared keepAlive.
  co_await readBody(x, [](std::string_view) {});
}

// An empty `contentType` suits responses without a body, such as 201 and 204 for blobs.
template <class Stream>
Head makeHead(const Exchange<Stream>& x, http::status status, std::string_view contentType) {
  Head head;
  head.version(x.request().version());
  head.result(status);
  head.set(http::field::server, kServerName);
  if (!contentType.empty()) head.set(http::field::content_type, contentType);
  return head;
}

template <class Stream>
asio::awaitable<void> sendHeadOnly(Exchange<Stream>& x, Head head, std::uint64_t length) {
  co_await finishBody(x);
  http::response<http::empty_body> res(std::move(head));
  // Set by hand, as the empty body would otherwise say nothing of the length a GET would have.
  res.content_length(length);
  res.keep_alive(x.keepAlive);
  x.status = res.result_int();
  expire(x.stream, kIoTimeout);
  auto [ec, n] = co_await http::async_write(x.stream, res, kToken);
  if (ec) x.keepAlive = false;
}

template <class Stream>
asio::awaitable<void> reply(Exchange<Stream>& x, Head head, std::string body) {
  if (x.isHead()) {
    co_await sendHeadOnly(x, std::move(head), body.size());
    co_return;
  }
  co_await finishBody(x);
  http::response<http::string_body> res(std::move(head), std::move(body));
  // HTTP forbids Content-Length on a 204. The size is taken from res because `body` has been moved
  // from.
  if (res.result() != http::status::no_content) res.content_length(res.body().size());
  res.keep_alive(x.keepAlive);
  x.status = res.result_int();
  expire(x.stream, kIoTimeout);
  auto [ec, n] = co_await http::async_write(x.stream, res, kToken);
  if (ec) {
    x.keepAlive = false;
    co_return;
  }
  x.bytesOut += res.body().size();
}

template <class Stream>
asio::awaitable<void> replyText(Exchange<Stream>& x, http::status status, std::string text) {
  co_await reply(x, makeHead(x, status, kText), std::move(text));
}

template <class Stream>
asio::awaitable<void> replyJson(Exchange<Stream>& x, http::status status, std::string json) {
  co_await reply(x, makeHead(x, status, kJson), std::move(json));
}

template <class Stream>
asio::awaitable<void> methodNotAllowed(Exchange<Stream>& x, std::string_view allowed) {
  Head head = makeHead(x, http::status::method_not_allowed, kText);
  head.set(http::field::allow, allowed);
  co_await reply(x, std::move(head), "method not allowed\n");
}

// The head goes out before `source` is first called, so a source error can no longer change the
// status. `source` is an ordinary call, not awaited, and holds up this thread while it works.
template <class Stream>
asio::awaitable<void> streamBody(Exchange<Stream>& x, Head head,
                                 std::optional<std::uint64_t> length, BodySource source) {
  co_await finishBody(x);
  http::response<http::buffer_body> res(std::move(head));
  if (length) {
    res.content_length(*length);
  } else if (x.request().version() >= 11) {
    res.chunked(true);
  } else {
    x.keepAlive = false;
  }
  res.keep_alive(x.keepAlive);
  // Keeps a reference to res, so changing res.body() between writes is how each new piece reaches
  // it.
  http::response_serializer<http::buffer_body> serializer(res);
  x.status = res.result_int();
  expire(x.stream, kIoTimeout);
  {
    auto [ec, n] = co_await http::async_write_header(x.stream, serializer, kToken);
    if (ec) {
      x.keepAlive = false;
      co_return;
    }
  }
  for (;;) {
    errors::Result<Piece> next = source(x.piece);
    if (!next) {
      logLine("cannot produce the body of " + std::string(x.request().target()) + ": " +
              next.Err().Text());
      x.keepAlive = false;
      co_return;
    }
    // A null pointer means there are no bytes to send, so an empty last piece just ends the body.
    res.body().data = next->size > 0 ? x.piece.data() : nullptr;
    res.body().size = next->size;
    // Once this is false the serializer finishes the message, adding the closing chunk when
    // chunked.
    res.body().more = !next->last;
    expire(x.stream, kIoTimeout);
    auto [ec, n] = co_await http::async_write(x.stream, serializer, kToken);
    // After a piece that is not the last, the serializer asks for more this way; it is the normal
    // outcome.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      x.keepAlive = false;
      co_return;
    }
    x.bytesOut += next->size;
    if (next->last) co_return;
  }
}

// The two kinds of connection the server has.
template void expire(PlainStream&, std::chrono::steady_clock::duration);
template void expire(TlsStream&, std::chrono::steady_clock::duration);
// A function template added to this file needs a line for each stream type to be usable from other
// source files.
template asio::awaitable<errors::Error> readBody(Exchange<PlainStream>&, BodySink);
template asio::awaitable<errors::Error> readBody(Exchange<TlsStream>&, BodySink);
template asio::awaitable<void> finishBody(Exchange<PlainStream>&);
template asio::awaitable<void> finishBody(Exchange<TlsStream>&);
template Head makeHead(const Exchange<PlainStream>&, http::status, std::string_view);
template Head makeHead(const Exchange<TlsStream>&, http::status, std::string_view);
template asio::awaitable<void> sendHeadOnly(Exchange<PlainStream>&, Head, std::uint64_t);
template asio::awaitable<void> sendHeadOnly(Exchange<TlsStream>&, Head, std::uint64_t);
template asio::awaitable<void> reply(Exchange<PlainStream>&, Head, std::string);
template asio::awaitable<void> reply(Exchange<TlsStream>&, Head, std::string);
template asio::awaitable<void> replyText(Exchange<PlainStream>&, http::status, std::string);
template asio::awaitable<void> replyText(Exchange<TlsStream>&, http::status, std::string);
template asio::awaitable<void> replyJson(Exchange<PlainStream>&, http::status, std::string);
template asio::awaitable<void> replyJson(Exchange<TlsStream>&, http::status, std::string);
template asio::awaitable<void> methodNotAllowed(Exchange<PlainStream>&, std::string_view);
template asio::awaitable<void> methodNotAllowed(Exchange<TlsStream>&, std::string_view);
template asio::awaitable<void> streamBody(Exchange<PlainStream>&, Head, std::optional<std::uint64_t>,
                                          BodySource);
template asio::awaitable<void> streamBody(Exchange<TlsStream>&, Head, std::optional<std::uint64_t>,
                                          BodySource);

}  // namespace registry_emulator
