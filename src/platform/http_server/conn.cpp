#include "platform/http_server/conn.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>

#include "platform/http_server/diag.hpp"
#include "platform/http_server/head.hpp"
#include "platform/http_server/request_body.hpp"
#include "platform/http_server/request_parser.hpp"
#include "platform/http_server/response_writer.hpp"
#include "platform/http_server/server.hpp"
#include "platform/http_server/target.hpp"
#include "platform/net/endpoint_text.hpp"
#include "platform/net/splice.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http_server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Bytes of pipelined requests keep a read buffer no larger than this.
constexpr std::size_t kIdleBufferBytes = 8 * 1024;
// The first read of a request, the one an idle connection waits in.
constexpr std::size_t kIdleReadBytes = 512;
// Before closing, unread request bytes are read away for a moment: closing
// a socket with unread bytes resets the connection, and the reset can
// destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 << 20;

// A message the parser rejects, as opposed to a connection that ended.
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The parser knows HTTP/1.0 and 1.1 only; a well-formed request line of
// another major version ("HTTP/2.0") is not malformed but unsupported.
bool otherMajorVersion(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  const std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  const std::string_view version = text.substr(eol - 9, 9);
  return version.substr(0, 6) == " HTTP/" && std::isdigit(static_cast<unsigned char>(version[6])) &&
         version[7] == '.' && std::isdigit(static_cast<unsigned char>(version[8])) && version[6] != '1';
}

// An answer of the server's own, after which the connection closes.
asio::awaitable<void> replyError(connState& conn, int status, std::string_view text) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\n";
  reply += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  reply += "Date: " + HttpDate(std::time(nullptr)) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  reply += text;
  conn.headSent = true;
  co_await conn.write(asio::buffer(reply));
}

asio::awaitable<void> closeConn(std::shared_ptr<connState> conn) {
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(conn->socket.get_executor(), kLingerTime);
  timer.async_wait([conn](const boost::system::error_code& ec) {
    boost::system::error_code e;
    if (!ec) conn->socket.cancel(e);
  });
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    conn->received(n);
    total += n;
  }
  timer.cancel();
  conn->socket.close(ignored);
}

struct badRequest {
  int status;
  std::string_view text;
};

// Checks the head `parser` has read and moves it into `request`; gives the
// answer that refuses it, if any. Not a coroutine: what it parses (the
// target above all) stays off the frame of the coroutine that serves the
// request.
std::optional<badRequest> takeRequest(const connState& conn, requestParser& parser, ServerRequest& request,
                                      bool& asterisk) {
  auto& head = parser.head();
  const auto length = parser.content_length();
  auto target = ParseRequestTarget(head.target);
  if (head.hosts > 1) return badRequest{400, "400 Bad Request: too many Host headers"};
  if (head.hosts == 0 && head.version >= 11) return badRequest{400, "400 Bad Request: missing required Host header"};
  if (!target || (target->asterisk && head.method != "OPTIONS"))
    return badRequest{400, "400 Bad Request: malformed request-target"};
  if (head.transferEncoding && !parser.chunked())
    return badRequest{501, "501 Not Implemented: unsupported transfer encoding"};
  if (length && *length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return badRequest{400, "400 Bad Request: bad Content-Length"};
  if (head.otherExpectation) return badRequest{417, "417 Expectation Failed: unsupported Expect"};

  asterisk = target->asterisk;
  request.method = std::move(head.method);
  request.requestURI = std::move(head.target);
  request.url = std::move(target->url);
  request.absoluteForm = target->absoluteForm;
  request.host = std::move(head.host);
  request.protoMajor = static_cast<int>(head.version / 10);
  request.protoMinor = static_cast<int>(head.version % 10);
  request.remoteAddr = conn.remote;
  return std::nullopt;
}

// An empty request holding `header`. Every field named: a default-made
// request would make a header map only for it to be replaced.
ServerRequest requestAround(std::shared_ptr<http::Header> header) {
  return ServerRequest{http::Request{.method = {},
                                     .url = {},
                                     .header = std::move(header),
                                     .body = {},
                                     .contentLength = 0,
                                     .transferEncoding = {},
                                     .trailer = {},
                                     .bodyReusable = false,
                                     .host = {}},
                       false, {}, 1, 1, {}, {}};
}

void requestStarted(connState& conn) {
  if (!conn.observer) return;
  conn.requestStart = std::chrono::steady_clock::now();
  conn.observer->RequestStarted();
}

void requestFinished(const connState& conn, std::string_view method, int status) {
  if (!conn.observer) return;
  conn.observer->RequestFinished(method, status, std::chrono::steady_clock::now() - conn.requestStart);
}

// Serves the request whose head `parser` has read; gives whether the
// connection can read another one.
asio::awaitable<bool> serveRequest(const std::shared_ptr<connState>& conn,
                                   std::shared_ptr<requestParser> parser, const Handler& handler) {
  // The request's fields stay where the parser put them; the map keeps the
  // parser alive for as long as anyone holds it.
  ServerRequest request = requestAround(std::shared_ptr<http::Header>(parser, &parser->head().header));
  bool asterisk = false;
  requestStarted(*conn);
  if (const auto bad = takeRequest(*conn, *parser, request, asterisk)) {
    co_await replyError(*conn, bad->status, bad->text);
    requestFinished(*conn, parser->head().method, bad->status);
    co_return false;
  }
  const auto& head = parser->head();
  const auto length = parser->content_length();

  std::shared_ptr<requestBody> body;
  if (parser->chunked()) {
    request.contentLength = -1;
    request.transferEncoding = {"chunked"};
    request.trailer = std::make_shared<http::Header>();
    body = std::make_shared<requestBody>(conn, parser, request.trailer, head.expectContinue);
  } else if (length && *length > 0) {
    request.contentLength = static_cast<std::int64_t>(*length);
    body = std::make_shared<requestBody>(conn, *length, head.expectContinue);
  }
  if (body) {
    request.body = body;
    request.bodyMalformed = std::shared_ptr<const bool>(body, &body->malformed());
  } else
    request.body = http::NewEmptyBody();

  conn->headSent = false;
  connWriter writer(*conn, body.get(), request.method == "HEAD", head.version, parser->keep_alive());
  bool failed = false;
  try {
    // "OPTIONS *" asks about the server, not a resource: 200 and no body.
    if (!asterisk) co_await handler(writer, request);
  } catch (const std::exception& e) {
    WriteDiagnostic("http: panic serving " + conn->remote + ": " + e.what());
    failed = true;
  }
  if (body) body->detach();
  // Whatever a failed handler left half-written cannot be completed.
  if (failed) {
    requestFinished(*conn, request.method, 0);
    co_return false;
  }
  const bool more = co_await writer.finish();
  requestFinished(*conn, request.method, writer.status());
  co_return more;
}

using headOutcome = std::tuple<boost::system::error_code, std::size_t>;

// Parses the bytes the buffer holds into `parser`, counting the head's in
// `parsed`: the outcome once the head is whole or refused, nothing while
// more must be read. Nearly always the idle read took the whole head, and
// then no coroutine is needed for it.
std::optional<headOutcome> parseBufferedHead(connState& conn, requestParser& parser,
                                             std::size_t& parsed) {
  boost::system::error_code ec;
  while (conn.buffer.size() > 0) {
    const std::size_t used = parser.put(conn.buffer.data(), ec);
    parsed += used;
    conn.buffer.consume(used);
    if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser.is_header_done()))
      return std::nullopt;
    if (ec || parser.is_header_done()) return headOutcome{ec, parsed};
  }
  return std::nullopt;
}

// Reads the rest of a request head into `parser`, with the errors and the
// count of head bytes that Beast's async_read_header gives. Bytes that
// arrive are parsed at once; Beast's operation would queue its completion
// through the scheduler for them, a reactor poll more per request.
asio::awaitable<headOutcome> readHead(connState& conn, requestParser& parser, std::size_t parsed) {
  for (;;) {
    if (auto done = parseBufferedHead(conn, parser, parsed)) co_return *done;
    const std::size_t room = beast::read_size(conn.buffer, 65536);
    if (room == 0) co_return headOutcome{bhttp::error::buffer_overflow, parsed};
    auto [readError, n] =
        co_await conn.socket.async_read_some(conn.buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    conn.buffer.commit(n);
    conn.received(n);
    if (readError == asio::error::eof) {
      // A head cut short is malformed; none at all, the client's goodbye.
      boost::system::error_code ec = bhttp::error::end_of_stream;
      if (parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
      }
      co_return headOutcome{ec, parsed};
    }
    if (readError) co_return headOutcome{readError, parsed};
  }
}

}  // namespace

std::string errorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // strerror's texts begin upper case; ours read lower case inside a sentence.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ioErrorText(std::string_view op, std::string_view local, std::string_view remote,
                        const boost::system::error_code& ec) {
  std::string text(op);
  text.append(" tcp ").append(local).append("->").append(remote).append(": ").append(errorText(ec));
  return text;
}

// Bounds what a head or a chunked body's trailer can make the read buffer
// grow to; the head's own limit comes first.
constexpr std::size_t kReadBufferLimit = kMaxHeaderBytes + 64 * 1024;

connState::connState(Socket s)
    : socket(std::move(s)), buffer(kReadBufferLimit), writeDone_(socket.get_executor()) {
  boost::system::error_code ec;
  // A response's last piece goes out when written, not after the client
  // acknowledges the piece before it.
  socket.set_option(tcp::no_delay(true), ec);
  net::EnableWriteNow(socket);
  const auto l = socket.local_endpoint(ec);
  if (!ec) local = net::EndpointText(l);
  const auto r = socket.remote_endpoint(ec);
  if (!ec) remote = net::EndpointText(r);
}

connState::~connState() {
  if (observer) observer->ConnectionClosed();
  if (!set) return;
  std::lock_guard lock(set->mutex);
  set->open.erase(this);
}

asio::awaitable<void> connState::awaitWriter() {
  // A wait that finds the timer armed joins it: re-arming would cancel the
  // other waiters.
  if (waiters_++ == 0) writeDone_.expires_at(asio::steady_timer::time_point::max());
  co_await writeDone_.async_wait(asio::as_tuple(asio::use_awaitable));
  --waiters_;
}

asio::awaitable<boost::system::error_code> connState::spliceFrom(int pipeOut, std::size_t n) {
  while (writing_) co_await awaitWriter();
  writing_ = true;
  const auto ec = co_await net::SpliceOut(pipeOut, socket, n);
  if (!ec) sent(n);
  endWrite();
  co_return ec;
}

namespace {

void awaitRequest(std::shared_ptr<connState> conn, std::shared_ptr<const Handler> handler);

// Serves the requests whose bytes have arrived, one after another, then
// leaves the connection to wait for the next one without a frame (see
// awaitRequest). `idleError` is the idle read's failure: the client went
// away between requests.
asio::awaitable<void> serveRequests(std::shared_ptr<connState> conn, std::shared_ptr<const Handler> handlerHeld,
                                    boost::system::error_code idleError) {
  const Handler& handler = *handlerHeld;
  // A drain cancels idle reads; one whose request had arrived by then
  // serves it (its answer closes the connection) rather than drop it.
  if (idleError == asio::error::operation_aborted) {
    boost::system::error_code ec;
    if (conn->socket.available(ec) > 0 && !ec) idleError = {};
  }
  try {
    while (!idleError) {
      // Shared: a chunked body keeps reading through it.
      auto parser = std::make_shared<requestParser>();
      std::size_t headBytes = 0;
      auto head = parseBufferedHead(*conn, *parser, headBytes);
      if (!head) head = co_await readHead(*conn, *parser, headBytes);
      auto [ec, n] = *head;
      // The parser's own limit leaves the request line out; the head is
      // measured whole here.
      if (!ec && n > kMaxHeaderBytes) ec = bhttp::error::header_limit;
      if (ec == bhttp::error::header_limit) {
        co_await replyError(*conn, 431, "431 Request Header Fields Too Large");
        break;
      }
      if (ec == bhttp::error::bad_version && otherMajorVersion(conn->buffer)) {
        co_await replyError(*conn, 505, "505 HTTP Version Not Supported");
        break;
      }
      if (malformed(ec)) {
        co_await replyError(*conn, 400, "400 Bad Request");
        break;
      }
      // Anything else: the client went away.
      if (ec) break;
      if (!co_await serveRequest(conn, std::move(parser), handler)) break;
      // An answer that went out before the drain began could not say so.
      if (conn->Draining()) break;
      // Pipelined requests wait in the buffer; it need not stay large for them.
      if (conn->buffer.capacity() > kIdleBufferBytes && conn->buffer.size() <= kIdleBufferBytes)
        conn->buffer.shrink_to_fit();
      if (conn->buffer.size() == 0) {
        awaitRequest(conn, handlerHeld);
        co_return;
      }
    }
  } catch (const std::exception& e) {
    // A bug, not a client's doing: this connection ends, the server goes on.
    WriteDiagnostic("http: panic serving " + conn->remote + ": " + e.what());
  }
  // An idle connection that a drain ended has nothing unread to wait out.
  if (idleError == asio::error::operation_aborted) {
    boost::system::error_code ignored;
    conn->socket.close(ignored);
    co_return;
  }
  co_await closeConn(conn);
}

// Waits for the first bytes of the next request in a plain asynchronous
// read, then serves it in a new coroutine. An idle connection holds its
// state, a small buffer and this read, and no coroutine frame: each frame
// kept took a block of the thread's frame cache, mostly one sized for a
// request's largest frame, and a spawned coroutine holds two.
void awaitRequest(std::shared_ptr<connState> conn, std::shared_ptr<const Handler> handler) {
  // A buffer of the idle read's size is kept: freeing and making it again
  // would cost two heap calls per request.
  if (conn->buffer.capacity() > kIdleReadBytes) conn->buffer.shrink_to_fit();
  const auto room = conn->buffer.prepare(kIdleReadBytes);
  auto& socket = conn->socket;
  conn->idle = true;
  socket.async_read_some(room, [conn = std::move(conn), handler = std::move(handler)](
                                   const boost::system::error_code& ec, std::size_t n) mutable {
    conn->idle = false;
    conn->buffer.commit(n);
    conn->received(n);
    // Already on the connection's executor: the coroutine starts at once.
    const auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, serveRequests(std::move(conn), std::move(handler), ec), runtime::RethrowOnError{});
  });
}

}  // namespace

void ServeConn(Socket socket, std::shared_ptr<const Handler> handler, std::shared_ptr<void> whileOpen,
               connSet* set, Observer* observer) {
  auto conn = std::make_shared<connState>(std::move(socket));
  conn->whileOpen = std::move(whileOpen);
  conn->set = set;
  conn->observer = observer;
  if (observer) observer->ConnectionOpened();
  // Held until it is in the set: its read may end it first.
  const std::shared_ptr<connState> kept = set ? conn : nullptr;
  awaitRequest(std::move(conn), std::move(handler));
  // Only once its read is under way: a drain may cancel that read, from the
  // connection's own thread, as soon as it finds the connection here.
  if (kept) {
    std::lock_guard lock(set->mutex);
    set->open.insert(kept.get());
  }
}

}  // namespace platform::http_server
