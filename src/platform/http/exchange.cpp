#include "platform/http/exchange.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <vector>

#include "platform/fmt/ascii.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/http/gzip_body.hpp"
#include "platform/http/response_parser.hpp"
#include "platform/http/wire.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread_spare.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Socket reads go through the exchange buffer in pieces of this size; the
// first reads, for the head, in smaller ones: a small answer then needs no
// large buffer.
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kHeadReadSize = 4 * 1024;

// How long a request that asked "Expect: 100-continue" holds its body back
// for the server's answer before sending it anyway.
constexpr auto kContinueWait = std::chrono::seconds(1);

using Parser = responseParser;

bool endOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// What one request/response pair shares with its response body.
struct Exchange {
  // A finished exchange leaves its read buffer to the next one on the same
  // thread: its 4 KiB or more would otherwise be allocated and freed on
  // every request, past the sizes the allocator keeps at hand per thread.
  Exchange() : buffer(runtime::TakeSpare<beast::flat_buffer>()) {}
  ~Exchange() { runtime::GiveSpare(buffer, kReadSize); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  std::shared_ptr<IdlePool> pool;
  std::shared_ptr<Conn> conn;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  // The request side lets the connection serve another exchange.
  bool requestAllowsReuse = true;
  bool gotResponseBytes = false;
  // For a body of declared length, the bytes still to come: read from the
  // connection straight into the caller's buffer, past the parser. -1 for
  // other bodies, which go through the parser.
  std::int64_t lengthLeft = -1;
  // A read that failed after others had given bytes of the same piece:
  // told by the next read.
  error_code heldReadError;
  // Body bytes of the request (of declared length) and of the answer, which
  // tell how warm the connection leaves.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // The rest is touched on the connection's executor only, except the atomics.
  errors::Error error;
  bool done = false;
  std::atomic<bool> releasable = false;  // body complete, connection clean
  std::atomic<bool> closed = false;
};

std::string ioErrorText(const Exchange& ex, std::string_view op, const error_code& ec) {
  const std::string& where = ex.conn->addresses();
  if (where.empty()) return fmt::Sprintf("%s: %s", op, fmt::LowerAscii(ec.message()));
  return fmt::Sprintf("%s tcp %s: %s: %s", op, where, op, fmt::LowerAscii(ec.message()));
}

// The body has been parsed to its end: the deadline stops, and whether the
// connection can serve another request is settled.
void finish(Exchange& ex) {
  ex.done = true;
  ex.conn->SetDeadline(kNoDeadline);
  if (ex.requestAllowsReuse && ex.parser->keep_alive() && ex.buffer.size() == 0) ex.releasable = true;
}

// Hands the connection to the pool when the exchange left it clean, shuts
// it otherwise.
void release(const std::shared_ptr<Exchange>& ex) {
  if (ex->releasable) {
    ex->conn->NoteExchange(ex->sent, ex->received);
    ex->pool->Put(ex->conn);
    return;
  }
  asio::post(ex->conn->executor(), [conn = ex->conn] {
    conn->SetDeadline(kNoDeadline);
    conn->Close();
  });
}

// Ends the exchange on a failed body read: the error stays for every later
// read, and the connection, in an unknown state, is shut.
errors::Error failBody(Exchange& ex, std::string text) {
  ex.error = errors::New(std::move(text));
  ex.conn->SetDeadline(kNoDeadline);
  ex.conn->Close();
  return ex.error;
}

// A socket read or splice of a declared body that gave no bytes: the
// body ends short, and the error says why.
errors::Error failDeclaredRead(Exchange& ex, const error_code& ec) {
  if (ex.closed) return failBody(ex, "http: read on closed response body");
  if (ex.conn->TimedOut()) return failBody(ex, std::string(kTimeoutReadingBody));
  if (!ec || endOfStream(ec)) return failBody(ex, "unexpected EOF");
  return failBody(ex, ioErrorText(ex, "read", ec));
}

// `got` more bytes of a declared body have gone to the reader.
std::size_t countDeclared(Exchange& ex, std::size_t got) {
  ex.lengthLeft -= static_cast<std::int64_t>(got);
  ex.received += got;
  if (ex.lengthLeft == 0) finish(ex);
  return got;
}

std::size_t declaredWant(const Exchange& ex, std::size_t room) {
  return static_cast<std::size_t>(std::min<std::int64_t>(ex.lengthLeft, static_cast<std::int64_t>(room)));
}

// Moves up to `want` bytes of what came with the head to `bytes`.
std::size_t takeBuffered(Exchange& ex, char* bytes, std::size_t want) {
  const std::size_t n = asio::buffer_copy(asio::buffer(bytes, want), ex.buffer.data());
  ex.buffer.consume(n);
  return n;
}

// A read that needs no wait: when the body has failed or ended, or a body of
// declared length has bytes at hand that no waiting TLS record is to join
// (see readDeclaredBody). Nothing when the connection must be read.
std::optional<errors::Result<std::size_t>> readAtHand(Exchange& ex, asio::mutable_buffer buffer) {
  if (ex.closed) return errors::New("http: read on closed response body");
  if (ex.error) return ex.error;
  if (ex.done || buffer.size() == 0) return 0;
  if (ex.lengthLeft < 0 || ex.buffer.size() == 0) return std::nullopt;
  const std::size_t want = declaredWant(ex, buffer.size());
  if (ex.buffer.size() < want && !ex.heldReadError && ex.conn->RecordWaiting()) return std::nullopt;
  return countDeclared(ex, takeBuffered(ex, static_cast<char*>(buffer.data()), want));
}

// A body of declared length: what came with the head first, then reads
// straight into `buffer`, never past the body's end.
asio::awaitable<errors::Result<std::size_t>> readDeclaredBody(Exchange& ex, asio::mutable_buffer buffer) {
  const std::size_t want = declaredWant(ex, buffer.size());
  auto* const bytes = static_cast<char*>(buffer.data());
  std::size_t n = 0;
  if (ex.buffer.size() > 0) {
    n = takeBuffered(ex, bytes, want);
  } else {
    if (ex.heldReadError) co_return failDeclaredRead(ex, std::exchange(ex.heldReadError, {}));
    auto [ec, got] = co_await ex.conn->ReadSome(asio::buffer(bytes, want));
    if (got == 0) co_return failDeclaredRead(ex, ec);
    n = got;
  }
  // Over TLS a read gives the records that have arrived whole. Records
  // that are waiting join this piece, so that it goes on in one large
  // write rather than one per record; a failure waits for the next read,
  // after the bytes that came before it.
  while (n < want && !ex.heldReadError && ex.conn->RecordWaiting()) {
    auto [more, got] = co_await ex.conn->ReadSome(asio::buffer(bytes + n, want - n));
    n += got;
    if (got == 0) ex.heldReadError = more ? more : asio::error::eof;
  }
  co_return countDeclared(ex, n);
}

// A body of declared length moved from the socket into a pipe, once what
// came with the head has been read.
asio::awaitable<errors::Result<std::size_t>> spliceBody(std::shared_ptr<Exchange> ex, int pipeIn, std::size_t max) {
  if (ex->closed) co_return errors::New("http: read on closed response body");
  if (ex->error) co_return ex->error;
  if (ex->done) co_return 0;
  auto [ec, n] = co_await ex->conn->SpliceIn(pipeIn, declaredWant(*ex, max));
  if (n == 0) co_return failDeclaredRead(*ex, ec);
  co_return countDeclared(*ex, n);
}

asio::awaitable<errors::Result<std::size_t>> readBody(std::shared_ptr<Exchange> ex,
                                                      asio::mutable_buffer buffer) {
  if (auto result = readAtHand(*ex, buffer)) co_return std::move(*result);
  if (ex->lengthLeft >= 0) co_return co_await readDeclaredBody(*ex, buffer);
  Parser& parser = *ex->parser;
  parser.setOutput(buffer.data(), buffer.size());
  auto fail = [&](std::string text) {
    parser.setOutput(nullptr, 0);
    return failBody(*ex, std::move(text));
  };
  for (;;) {
    if (ex->buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(ex->buffer.data(), ec);
      ex->buffer.consume(used);
      if (ec == bhttp::error::need_buffer) break;  // the caller's buffer is full
      if (ec && ec != bhttp::error::need_more) {
        co_return fail(ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension
                           ? "malformed chunked encoding"
                           : "http: invalid response body: " + ec.message());
      }
      // Hand over what has arrived rather than wait for more; over TLS,
      // with the records that are waiting whole (see readDeclaredBody).
      if (parser.is_done() || (parser.produced() > 0 && !ex->conn->RecordWaiting())) break;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await ex->conn->ReadSome(ex->buffer.prepare(kReadSize));
    ex->buffer.commit(n);
    if (n > 0 || !ec) continue;
    if (ex->closed) co_return fail("http: read on closed response body");
    if (ex->conn->TimedOut()) co_return fail(std::string(kTimeoutReadingBody));
    if (endOfStream(ec)) {
      error_code eof;
      parser.put_eof(eof);
      if (eof) co_return fail("unexpected EOF");
      break;
    }
    co_return fail(ioErrorText(*ex, "read", ec));
  }
  const std::size_t filled = parser.produced();
  ex->received += filled;
  parser.setOutput(nullptr, 0);
  if (parser.is_done()) finish(*ex);
  co_return filled;
}

// The response body as it comes off the connection.
class ResponseBody final : public BodyReader {
 public:
  explicit ResponseBody(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~ResponseBody() override { Close(); }
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  asio::awaitable<errors::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (ex_->closed) co_return errors::New("http: read on closed response body");
    // The proxy reads on the connection's executor: no hand-over, and for
    // what is at hand (a small answer's whole body) no frame.
    if (auto result = ReadAtOnce(buffer)) co_return std::move(*result);
    const asio::any_io_executor current = co_await asio::this_coro::executor;
    co_return co_await runtime::RunOn(current, ex_->conn->executor(), readBody(ex_, buffer));
  }

  // Only inside the connection's executor, where its state is safe to touch.
  std::optional<errors::Result<std::size_t>> ReadAtOnce(asio::mutable_buffer buffer) override {
    if (!RunningIn(ex_->conn->executor())) return std::nullopt;
    return readAtHand(*ex_, buffer);
  }

  bool Ended() const override { return ex_->done && !ex_->error && !ex_->closed; }

  // Asked between reads, by the reader.
  bool CanSplice() const override {
    return ex_->lengthLeft > 0 && ex_->buffer.size() == 0 && ex_->conn->plain() && !ex_->error && !ex_->closed;
  }

  asio::awaitable<errors::Result<std::size_t>> SpliceTo(int pipeIn, std::size_t max) override {
    const asio::any_io_executor current = co_await asio::this_coro::executor;
    co_return co_await runtime::RunOn(current, ex_->conn->executor(), spliceBody(ex_, pipeIn, max));
  }

  void Close() override {
    if (ex_->closed.exchange(true)) return;
    release(ex_);
  }

 private:
  std::shared_ptr<Exchange> ex_;
};

struct WriteOutcome {
  errors::Error bodyError;  // from the caller's body or its declared length
  error_code netError;
  bool skipped = false;  // a final answer came before the body went, or a refusal stopped it
};

// The request body and the answer, read while the body goes out. A request
// that asked "Expect: 100-continue" holds its body back until the server
// has said "100 Continue", has answered finally (the body then stays
// unsent), or kept silent for kContinueWait; any other sends it at once. A
// refusal (a final status of 400 or more) that comes while the body is
// going out stops it: the server wants no more of it, and the caller can
// send the request again only with what it kept. Touched on the
// connection's executor only.
struct bodyGate {
  enum class State { waiting, open, shut };
  bodyGate(const Executor& executor, bool expectContinue)
      : timer(executor, kContinueWait), state(expectContinue ? State::waiting : State::open) {}

  void settle(State to) {
    if (state != State::waiting) return;
    state = to;
    timer.cancel();
  }

  asio::steady_timer timer;
  State state;
  bool refused = false;
  bool writing = false;     // a write of the body is pending
  bool readFailed = false;  // the reader shut the connection under the writer
};

// Streams the request body through one fixed buffer.
asio::awaitable<WriteOutcome> writeBody(Conn& conn, const Request& request, Framing framing,
                                        bool& touched, bodyGate& gate) {
  const std::unique_ptr<char[]> storage(new char[kBodyBufferSize]);
  const asio::mutable_buffer chunk(storage.get(), kBodyBufferSize);
  const bool chunked = framing == Framing::Chunked;
  std::int64_t sent = 0;
  static constexpr std::string_view crlf = "\r\n";
  // Writes unless the server refused meanwhile.
  auto write = [&](std::array<asio::const_buffer, 3> buffers)
      -> asio::awaitable<std::optional<WriteOutcome>> {
    if (gate.refused) co_return WriteOutcome{{}, {}, true};
    gate.writing = true;
    auto [ec, written] = co_await conn.Write(buffers);
    gate.writing = false;
    // When the reader shut the connection, its error is the one to tell;
    // when a refusal stopped the write, there is none.
    if (ec) co_return WriteOutcome{{}, gate.readFailed || gate.refused ? error_code() : ec, gate.refused};
    co_return std::nullopt;
  };
  for (;;) {
    if (gate.refused) co_return WriteOutcome{{}, {}, true};
    std::size_t want = chunk.size();
    if (!chunked) {
      const std::int64_t left = request.contentLength - sent;
      if (left == 0) break;
      want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    }
    touched = true;
    auto n = co_await request.body->Read(asio::buffer(chunk.data(), want));
    if (!n) co_return WriteOutcome{n.Err(), {}};
    if (*n == 0) break;
    sent += static_cast<std::int64_t>(*n);
    std::string header = chunked ? ChunkHeader(*n) : std::string();
    auto stopped = co_await write({asio::buffer(header), asio::buffer(chunk.data(), *n),
                                   chunked ? asio::buffer(crlf) : asio::const_buffer()});
    if (stopped) co_return *stopped;
  }
  if (chunked) {
    const std::string last = LastChunk(request.trailer.get());
    auto stopped = co_await write({asio::buffer(last), {}, {}});
    co_return stopped ? *stopped : WriteOutcome{};
  }
  if (sent < request.contentLength)
    co_return WriteOutcome{fmt::Errorf("http: ContentLength=%d with Body length %d", request.contentLength, sent), {}};
  // A body longer than declared is an error too; its true length is told.
  std::int64_t extra = 0;
  for (;;) {
    auto n = co_await request.body->Read(asio::buffer(chunk));
    if (!n || *n == 0) break;
    extra += static_cast<std::int64_t>(*n);
  }
  if (extra > 0)
    co_return WriteOutcome{
        fmt::Errorf("http: ContentLength=%d with Body length %d", request.contentLength, sent + extra), {}};
  co_return WriteOutcome{};
}

// Reads one response head into a fresh parser. Gives an error text or none.
asio::awaitable<std::optional<std::string>> readHead(Exchange& ex, bool head) {
  ex.parser.emplace();
  Parser& parser = *ex.parser;
  parser.header_limit(kMaxResponseHeaderBytes);
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
  for (;;) {
    if (ex.buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(ex.buffer.data(), ec);
      ex.buffer.consume(used);
      if (!ec && parser.is_header_done()) break;
      if (ec == bhttp::error::header_limit)
        co_return fmt::Sprintf("net/http: server response headers exceeded %d bytes; aborted",
                               kMaxResponseHeaderBytes);
      if (ec && ec != bhttp::error::need_more)
        co_return "net/http: HTTP/1.x transport connection broken: malformed HTTP response: " + ec.message();
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await ex.conn->ReadSome(ex.buffer.prepare(kHeadReadSize));
    ex.buffer.commit(n);
    if (n > 0) ex.gotResponseBytes = true;
    if (n > 0 || !ec) continue;
    if (ex.conn->TimedOut()) co_return std::string(kTimeoutAwaitingHeaders);
    if (endOfStream(ec)) co_return std::string(ex.gotResponseBytes ? "unexpected EOF" : "EOF");
    co_return ioErrorText(ex, "read", ec);
  }
  // Large heads are rare; the buffer need not stay that large.
  if (ex.buffer.capacity() > 4 * kReadSize) ex.buffer.shrink_to_fit();
  parser.eager(true);
  co_return std::nullopt;
}

// The request body, once the gate opens.
asio::awaitable<WriteOutcome> writeBodyWhenAllowed(Conn& conn, const Request& request, Framing framing,
                                                   bool& touched, bodyGate& gate) {
  if (gate.state == bodyGate::State::waiting) {
    co_await gate.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    gate.settle(bodyGate::State::open);  // the server kept silent
  }
  if (gate.state == bodyGate::State::shut) co_return WriteOutcome{{}, {}, true};
  WriteOutcome out = co_await writeBody(conn, request, framing, touched, gate);
  // The reader waits for an answer that will not come while the body is
  // incomplete.
  if (out.bodyError) conn.Close();
  co_return out;
}

// Reads heads until a final one (or 101); interim ones are passed over,
// a "100 Continue" opens `gate`, a refusal stops the body. Gives an error
// text or none.
asio::awaitable<std::optional<std::string>> readFinalHead(Exchange& ex, bool isHead, bodyGate* gate) {
  for (;;) {
    auto failure = co_await readHead(ex, isHead);
    if (failure) {
      if (gate != nullptr) {
        gate->settle(bodyGate::State::shut);
        gate->readFailed = true;
        // A body write in flight must not outlive a dead exchange.
        ex.conn->Close();
      }
      co_return failure;
    }
    const int code = ex.parser->status();
    // Interim answers (100 Continue, 103 Early Hints) are passed over; 101
    // ends the exchange.
    if (code >= 100 && code < 200 && code != 101) {
      if (gate != nullptr && code == 100) gate->settle(bodyGate::State::open);
      continue;
    }
    if (gate != nullptr) {
      gate->settle(bodyGate::State::shut);
      if (code >= 400) {
        gate->refused = true;
        // A server that stops reading would hold the write for ever.
        if (gate->writing) ex.conn->StopSending();
      }
    }
    co_return std::nullopt;
  }
}

bool expectsContinue(const Header& header) {
  for (const auto& v : header.Values("Expect")) {
    if (ExpectsContinue(v)) return true;
  }
  return false;
}

// What sending a request left: the write's error, and how the read of the
// answer's head ended when it ran while the body went out.
struct sendOutcome {
  error_code writeError;
  errors::Error bodyError;
  bool headRead = false;
  std::optional<std::string> headFailure;
};

std::array<asio::const_buffer, 3> headBuffers(const std::string& head) {
  return {asio::buffer(head), {}, {}};
}

// Writes what the socket takes of the head at once: nearly always all of
// it. True when that has sent the whole request or failed (`sent`), so that
// sendRequest and its coroutine are not needed; `written` counts the bytes.
bool sentAtOnce(Exchange& ex, const Request& request, const std::string& head, sendOutcome& sent,
                std::size_t& written) {
  if (!ex.conn->WriteNow(headBuffers(head), sent.writeError, written)) return false;
  return sent.writeError || RequestFraming(request) == Framing::None;
}

// The rest of the request after sentAtOnce: the head's bytes past `written`
// and the body.
asio::awaitable<sendOutcome> sendRequest(Exchange& ex, const Request& request,
                                         const std::string& head, std::size_t headWritten,
                                         bool isHead, bool& bodyTouched) {
  sendOutcome sent;
  if (headWritten < head.size())
    std::tie(sent.writeError, headWritten) =
        co_await ex.conn->WriteRest(headBuffers(head), headWritten);
  const Framing framing = RequestFraming(request);
  if (sent.writeError || framing == Framing::None) co_return sent;

  // The answer is read while the body goes out, so that a refusal is seen
  // before the body is all spent.
  using namespace asio::experimental::awaitable_operators;
  WriteOutcome written;
  bodyGate gate(ex.conn->executor(), expectsContinue(*request.header));
  auto writer = writeBodyWhenAllowed(*ex.conn, request, framing, bodyTouched, gate);
  auto reader = readFinalHead(ex, isHead, &gate);
  std::tie(written, sent.headFailure) = co_await (std::move(writer) && std::move(reader));
  sent.headRead = true;
  sent.bodyError = std::move(written.bodyError);
  sent.writeError = written.netError;
  // The server may wait for a body that never comes.
  if (written.skipped) ex.requestAllowsReuse = false;
  co_return sent;
}

// The response as its head describes it, without a body yet.
// Its fields stay where the parser put them; the map keeps the exchange
// alive for as long as anyone holds it, as the body does.
Response responseOf(const std::shared_ptr<Exchange>& exchange, bool isHead) {
  Exchange& ex = *exchange;
  Parser& parser = *ex.parser;
  Response response{.statusCode = parser.status(),
                    .status = std::to_string(parser.status()),
                    .header = std::shared_ptr<Header>(exchange, &parser.header()),
                    .contentLength = -1,
                    .body = {},
                    .uncompressed = false};
  if (!parser.reason().empty()) response.status.append(" ").append(parser.reason());

  const int code = response.statusCode;
  if (isHead) {
    response.contentLength = DeclaredLength(*response.header);
  } else if (StatusHasNoBody(code)) {
    response.contentLength = 0;
  } else if (auto length = parser.content_length()) {
    response.contentLength = static_cast<std::int64_t>(*length);
  }
  if (code == 101) ex.requestAllowsReuse = false;
  return response;
}

// Gives `response` the body still to be read from the connection, inflated
// when the transport itself asked for gzip.
void attachBody(const std::shared_ptr<Exchange>& ex, Response& response, bool addedGzip) {
  if (const auto length = ex->parser->content_length(); length && !ex->parser->chunked())
    ex->lengthLeft = static_cast<std::int64_t>(*length);
  response.body = std::make_shared<ResponseBody>(ex);
  if (addedGzip && fmt::EqualFoldAscii(response.header->Get("Content-Encoding"), "gzip")) {
    response.body = std::make_shared<GzipBody>(std::move(response.body));
    response.header->Del("Content-Encoding");
    response.header->Del("Content-Length");
    response.contentLength = -1;
    response.uncompressed = true;
  }
}

}  // namespace

asio::awaitable<ExchangeOutcome> RunExchange(std::shared_ptr<IdlePool> pool, std::shared_ptr<Conn> conn,
                                             const Request& request, const std::string& head, Deadline deadline,
                                             bool addedGzip) {
  ExchangeOutcome out;
  auto ex = std::make_shared<Exchange>();
  ex->pool = std::move(pool);
  ex->conn = conn;
  ex->requestAllowsReuse = !request.header->HasToken("Connection", "close");
  if (request.contentLength > 0) ex->sent = static_cast<std::uint64_t>(request.contentLength);
  conn->SetDeadline(deadline);
  auto abandon = [&](errors::Error error) {
    conn->SetDeadline(kNoDeadline);
    conn->Close();
    out.error = std::move(error);
    return std::move(out);
  };

  const bool isHead = request.method == "HEAD";
  sendOutcome sent;
  std::size_t headWritten = 0;
  if (!sentAtOnce(*ex, request, head, sent, headWritten))
    sent = co_await sendRequest(*ex, request, head, headWritten, isHead, out.bodyTouched);
  if (sent.bodyError) co_return abandon(std::move(sent.bodyError));
  const error_code writeError = sent.writeError;
  if (writeError && conn->TimedOut()) co_return abandon(errors::New(std::string(kTimeoutAwaitingHeaders)));
  // After a failed write the server may still have answered (a refusal
  // sent before it stopped reading); the write error stands if it did not.
  if (writeError) ex->requestAllowsReuse = false;

  std::optional<std::string> headFailure = std::move(sent.headFailure);
  if (!sent.headRead) headFailure = co_await readFinalHead(*ex, isHead, nullptr);
  if (headFailure) {
    out.nothingReceived = !ex->gotResponseBytes;
    co_return abandon(errors::New(writeError && !ex->gotResponseBytes ? ioErrorText(*ex, "write", writeError)
                                                                      : *headFailure));
  }

  Response response = responseOf(ex, isHead);
  if (isHead || StatusHasNoBody(response.statusCode) || ex->parser->is_done()) {
    finish(*ex);
    ex->closed = true;
    release(ex);
    response.body = NewEmptyBody();
  } else {
    attachBody(ex, response, addedGzip);
  }
  out.response = std::move(response);
  co_return out;
}

}  // namespace platform::http
