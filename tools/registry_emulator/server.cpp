#include "registry_emulator/server.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/base64.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/read.hpp"
#include "registry_emulator/http_rules.hpp"
#include "registry_emulator/key.hpp"
#include "registry_emulator/streams.hpp"

namespace registry_emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace errors = platform::errors;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// One buffer of this size per connection carries every body in and out.
constexpr std::size_t kPieceSize = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Hand and shake bodies are a few dozen bytes; more is refused with 413.
constexpr std::size_t kJsonLimit = 64 * 1024;
// An idle persistent connection is closed after this.
constexpr auto kIdleTimeout = 60s;
// Bounds each read or write of a piece, so a stalled peer cannot hold a
// connection for ever while a slow but moving transfer never times out.
constexpr auto kIoTimeout = 60s;
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kShutdownTimeout = 5s;
constexpr auto kAcceptBackoff = 100ms;

constexpr std::string_view kServerName = "registry-emulator";
constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

// ---- log ---------------------------------------------------------------

// One write per line, so lines of concurrent connections never interleave.
void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line.push_back('\n');
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// ---- one request ------------------------------------------------------

using Parser = http::request_parser<http::buffer_body>;
using Head = http::response_header<>;

// The request in flight on a connection, with what the connection's loop
// lends it, and what the request did, for the log line and the connection.
template <class Stream>
struct Exchange {
  Stream& stream;
  beast::flat_buffer& buffer;  // bytes read past the head
  Parser& parser;
  std::span<char> piece;
  const ServerSettings& settings;

  unsigned status = 0;  // 0 until a response head went out
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  bool keepAlive = true;
  bool continueSent = false;

  const http::request<http::buffer_body>& request() const { return parser.get(); }
  std::string_view field(http::field name) const { return request()[name]; }
  bool isHead() const { return request().method() == http::verb::head; }
};

// A part of a response body produced into the connection's piece buffer.
struct Piece {
  std::size_t size = 0;
  bool last = false;
};

template <class Stream>
void expire(Stream& stream, std::chrono::steady_clock::duration after) {
  beast::get_lowest_layer(stream).expires_after(after);
}

template <class Stream>
bool expectsContinue(const Exchange<Stream>& x) {
  return x.request().version() >= 11 &&
         beast::iequals(x.field(http::field::expect), "100-continue");
}

// Reads the rest of the request body through the piece buffer and hands
// each part to `sink`. Sends "100 Continue" first when the client waits for
// it. A failure leaves the connection unusable.
template <class Stream, class Sink>
asio::awaitable<errors::Error> readBody(Exchange<Stream>& x, Sink sink) {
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
    body.data = x.piece.data();
    body.size = x.piece.size();
    expire(x.stream, kIoTimeout);
    auto [ec, n] = co_await http::async_read(x.stream, x.buffer, x.parser, kToken);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      x.keepAlive = false;
      co_return errors::New(ec.message());
    }
    const std::size_t got = x.piece.size() - body.size;
    x.bytesIn += got;
    if (got > 0) sink(std::string_view(x.piece.data(), got));
  }
  co_return errors::Error();
}

// Before any final response: the unread rest of the body is read and
// dropped, so that the connection can carry the next request. A client that
// still waits for "100 Continue" never sent its body: the connection then
// closes after the response instead.
template <class Stream>
asio::awaitable<void> finishBody(Exchange<Stream>& x) {
  if (x.parser.is_done()) co_return;
  if (expectsContinue(x) && !x.continueSent) {
    x.keepAlive = false;
    co_return;
  }
  co_await readBody(x, [](std::string_view) {});
}

template <class Stream>
Head makeHead(const Exchange<Stream>& x, http::status status, std::string_view contentType) {
  Head head;
  head.version(x.request().version());
  head.result(status);
  head.set(http::field::server, kServerName);
  if (!contentType.empty()) head.set(http::field::content_type, contentType);
  return head;
}

// Sends a head announcing `length` body bytes, and no body: the answer to
// HEAD.
template <class Stream>
asio::awaitable<void> sendHeadOnly(Exchange<Stream>& x, Head head, std::uint64_t length) {
  co_await finishBody(x);
  http::response<http::empty_body> res(std::move(head));
  res.content_length(length);
  res.keep_alive(x.keepAlive);
  x.status = res.result_int();
  expire(x.stream, kIoTimeout);
  auto [ec, n] = co_await http::async_write(x.stream, res, kToken);
  if (ec) x.keepAlive = false;
}

// Sends a response whose body is at hand (to HEAD: its head only).
template <class Stream>
asio::awaitable<void> reply(Exchange<Stream>& x, Head head, std::string body) {
  if (x.isHead()) {
    co_await sendHeadOnly(x, std::move(head), body.size());
    co_return;
  }
  co_await finishBody(x);
  http::response<http::string_body> res(std::move(head), std::move(body));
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

// Sends `head` and then the body that `source` produces piece by piece into
// the piece buffer: with Content-Length `length` when known, else chunked
// (for HTTP/1.0, which has no chunks, ended by closing the connection).
// `source` gives a Piece or an error; after an error the head is already out,
// so the connection is cut to show the client a truncated body.
template <class Stream, class Source>
asio::awaitable<void> streamBody(Exchange<Stream>& x, Head head,
                                 std::optional<std::uint64_t> length, Source source) {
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
    res.body().data = next->size > 0 ? x.piece.data() : nullptr;
    res.body().size = next->size;
    res.body().more = !next->last;
    expire(x.stream, kIoTimeout);
    auto [ec, n] = co_await http::async_write(x.stream, serializer, kToken);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      x.keepAlive = false;
      co_return;
    }
    x.bytesOut += next->size;
    if (next->last) co_return;
  }
}

// ---- body sources --------------------------------------------------------

// Bytes [offset, offset + left) of a blob. Not an aggregate on purpose:
// g++ 12 destroys an aggregate temporary built inside a co_await
// expression twice, and these are built right there.
struct BlobSource {
  BlobSource(std::shared_ptr<const Blob> source, std::uint64_t first, std::uint64_t count)
      : blob(std::move(source)), offset(first), left(count) {}

  std::shared_ptr<const Blob> blob;
  std::uint64_t offset = 0;
  std::uint64_t left = 0;

  errors::Result<Piece> operator()(std::span<char> out) {
    const std::size_t want = std::min<std::uint64_t>(left, out.size());
    auto got = blob->ReadAt(offset, out.first(want));
    if (!got) return got.Err();
    // A file shortened behind the store's back.
    if (*got < want) return errors::New("the blob ended early");
    offset += want;
    left -= want;
    return Piece{want, left == 0};
  }
};

// A blob gzip-compressed on the fly; the raw bytes pass through a second
// buffer of the piece size.
struct GzipSource {
  explicit GzipSource(BlobSource source)
      : raw(std::move(source)), input(kPieceSize), encoder(std::make_unique<GzipEncoder>()) {}

  errors::Result<Piece> operator()(std::span<char> out) {
    for (;;) {
      if (encoder->NeedsInput()) {
        auto next = raw(input);
        if (!next) return next.Err();
        encoder->Feed(std::string_view(input.data(), next->size), next->last);
      }
      const std::size_t n = encoder->Drain(out);
      if (n > 0 || encoder->Done()) return Piece{n, encoder->Done()};
    }
  }

  BlobSource raw;
  std::vector<char> input;
  // zlib's state points back at its stream, which therefore never moves.
  std::unique_ptr<GzipEncoder> encoder;
};

// ---- handlers ----------------------------------------------------------

// The body of a hand or shake request, at most kJsonLimit bytes; nothing
// when the connection failed or the body was too long (then answered 413).
template <class Stream>
asio::awaitable<std::optional<std::string>> readSmallBody(Exchange<Stream>& x) {
  std::string body;
  bool tooLong = false;
  errors::Error err = co_await readBody(x, [&](std::string_view part) {
    tooLong = tooLong || body.size() + part.size() > kJsonLimit;
    if (!tooLong) body.append(part);
  });
  if (err) co_return std::nullopt;
  if (tooLong) {
    co_await replyText(x, http::status::payload_too_large, "request body too large\n");
    co_return std::nullopt;
  }
  co_return body;
}

// The text members `names` of the JSON object `body`, matched by key
// exactly or else ignoring case, as the registry's clients expect.
errors::Result<std::vector<std::string>> textMembers(
    std::string_view body, std::initializer_list<std::string_view> names) {
  auto value = platform::json::Read(body);
  if (!value) return value.Err();
  if (!value->is_object()) return errors::New("expected a JSON object");
  std::vector<std::string> texts;
  for (const std::string_view name : names) {
    const boost::json::value* member = platform::json::FindMember(value->as_object(), name);
    if (member == nullptr || !member->is_string()) {
      return errors::New("expected a string member \"" + std::string(name) + "\"");
    }
    texts.emplace_back(member->as_string());
  }
  return texts;
}

std::string jsonError(std::string_view text) {
  return platform::json::EncodeTextObject({{"error", text}});
}

template <class Stream>
asio::awaitable<void> hand(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::post) {
    co_await methodNotAllowed(x, "POST");
    co_return;
  }
  const std::optional<std::string> body = co_await readSmallBody(x);
  if (!body) co_return;
  auto members = textMembers(*body, {"id"});
  if (!members) {
    std::string text = "malformed hand request: " + members.Err().Text() + "\n";
    co_await replyText(x, http::status::bad_request, std::move(text));
    co_return;
  }
  auto secret = x.settings.authority->IssueSecret((*members)[0]);
  if (!secret) {
    co_await replyText(x, http::status::unauthorized, secret.Err().Text() + "\n");
    co_return;
  }
  auto ciphertext = EncryptOAEP(x.settings.publicKey.get(), *secret);
  if (!ciphertext) {
    std::string text = "cannot encipher the secret: " + ciphertext.Err().Text() + "\n";
    co_await replyText(x, http::status::internal_server_error, std::move(text));
    co_return;
  }
  co_await replyText(x, http::status::ok, platform::crypto::EncodeBase64(*ciphertext));
}

template <class Stream>
asio::awaitable<void> shake(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::post) {
    co_await methodNotAllowed(x, "POST");
    co_return;
  }
  const std::optional<std::string> body = co_await readSmallBody(x);
  if (!body) co_return;
  auto members = textMembers(*body, {"id", "secret"});
  if (!members) {
    std::string json = jsonError("malformed shake request: " + members.Err().Text());
    co_await replyJson(x, http::status::bad_request, std::move(json));
    co_return;
  }
  const std::string& id = (*members)[0];
  auto session = x.settings.authority->OpenSession(id, (*members)[1]);
  if (!session) {
    co_await replyJson(x, http::status::unauthorized, jsonError(session.Err().Text()));
    co_return;
  }
  // The session record as the token will carry it, without its line feed.
  std::string data = types::Encode(*session);
  data.pop_back();
  std::string json = "{\"id\":" + platform::json::EncodeString(id) + ",\"data\":" + data + "}\n";
  co_await replyJson(x, http::status::ok, std::move(json));
}

template <class Stream>
asio::awaitable<void> registryStatus(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::get && !x.isHead()) {
    co_await methodNotAllowed(x, "GET, HEAD");
    co_return;
  }
  co_await replyText(x, http::status::ok, "ok");
}

template <class Stream>
asio::awaitable<void> generate(Exchange<Stream>& x, std::string_view path) {
  if (x.request().method() != http::verb::get) {
    co_await methodNotAllowed(x, "GET");
    co_return;
  }
  const std::optional<std::uint64_t> size = GenerateSize(path);
  if (!size) {
    co_await replyText(x, http::status::bad_request, "expected /generate/<decimal byte count>\n");
    co_return;
  }
  PseudoRandomStream bytes;
  std::uint64_t left = *size;
  co_await streamBody(x, makeHead(x, http::status::ok, kOctets), std::nullopt,
                      [&](std::span<char> out) -> errors::Result<Piece> {
                        const std::size_t n = std::min<std::uint64_t>(left, out.size());
                        bytes.Fill(out.first(n));
                        left -= n;
                        return Piece{n, left == 0};
                      });
}

template <class Stream>
asio::awaitable<void> discard(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::post) {
    co_await methodNotAllowed(x, "POST");
    co_return;
  }
  Sha256 sha;
  std::uint64_t count = 0;
  errors::Error err = co_await readBody(x, [&](std::string_view part) {
    sha.Update(part);
    count += part.size();
  });
  if (err) co_return;
  std::string json =
      "{\"bytes\":" + std::to_string(count) + ",\"sha256\":\"" + sha.FinishHex() + "\"}\n";
  co_await replyJson(x, http::status::ok, std::move(json));
}

template <class Stream>
asio::awaitable<void> refuseStorage(Exchange<Stream>& x, const errors::Error& err) {
  if (err == ErrInsufficientStorage()) {
    co_await replyText(x, http::status::insufficient_storage, "insufficient storage\n");
  } else {
    co_await replyText(x, http::status::internal_server_error,
                       "cannot store the blob: " + err.Text() + "\n");
  }
}

template <class Stream>
asio::awaitable<void> putBlob(Exchange<Stream>& x, std::string_view path) {
  std::optional<std::uint64_t> length;
  if (const auto announced = x.parser.content_length()) length = *announced;
  auto upload = x.settings.store->Begin(path, length);
  if (!upload) {
    co_await refuseStorage(x, upload.Err());
    co_return;
  }
  errors::Error writeError;
  const errors::Error readError = co_await readBody(x, [&](std::string_view part) {
    // After a failed write the rest is still read, so the refusal can go
    // out on a connection that stays usable.
    if (!writeError) writeError = (*upload)->Write(part);
  });
  if (readError) co_return;  // the upload goes, leaving nothing behind
  if (writeError) {
    co_await refuseStorage(x, writeError);
    co_return;
  }
  auto stored = (*upload)->Commit();
  if (!stored) {
    co_await refuseStorage(x, stored.Err());
    co_return;
  }
  Head head = makeHead(x, http::status::created, "");
  head.set("Digest", "sha256=" + stored->Sha256);
  head.set(http::field::location, path);
  co_await reply(x, std::move(head), "");
}

template <class Stream>
asio::awaitable<void> getBlob(Exchange<Stream>& x, std::string_view path) {
  auto found = x.settings.store->Find(path);
  if (!found) {
    co_await replyText(x, http::status::internal_server_error,
                       "cannot read the blob: " + found.Err().Text() + "\n");
    co_return;
  }
  if (*found == nullptr) {
    co_await replyText(x, http::status::not_found, "blob not found\n");
    co_return;
  }
  const std::uint64_t size = (*found)->Size();
  if (x.isHead()) {
    Head head = makeHead(x, http::status::ok, kOctets);
    head.set(http::field::accept_ranges, "bytes");
    co_await sendHeadOnly(x, std::move(head), size);
    co_return;
  }

  const RangeRequest range = ParseRange(x.field(http::field::range), size);
  if (range.kind == RangeRequest::Unsatisfiable) {
    Head head = makeHead(x, http::status::range_not_satisfiable, kText);
    head.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_await reply(x, std::move(head), "range not satisfiable\n");
    co_return;
  }
  if (range.kind == RangeRequest::Part) {
    Head head = makeHead(x, http::status::partial_content, kOctets);
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::content_range, "bytes " + std::to_string(range.First) + "-" +
                                             std::to_string(range.Last) + "/" +
                                             std::to_string(size));
    const std::uint64_t length = range.Last - range.First + 1;
    co_await streamBody(x, std::move(head), length, BlobSource(*found, range.First, length));
    co_return;
  }

  Head head = makeHead(x, http::status::ok, kOctets);
  head.set(http::field::accept_ranges, "bytes");
  if (x.settings.gzip) {
    head.set(http::field::vary, "Accept-Encoding");
    if (AcceptsGzip(x.field(http::field::accept_encoding))) {
      head.set(http::field::content_encoding, "gzip");
      co_await streamBody(x, std::move(head), std::nullopt,
                          GzipSource(BlobSource(*found, 0, size)));
      co_return;
    }
  }
  co_await streamBody(x, std::move(head), size, BlobSource(*found, 0, size));
}

template <class Stream>
asio::awaitable<void> blobRequest(Exchange<Stream>& x, std::string_view path) {
  switch (x.request().method()) {
    case http::verb::put:
    case http::verb::post:
      co_await putBlob(x, path);
      break;
    case http::verb::get:
    case http::verb::head:
      co_await getBlob(x, path);
      break;
    case http::verb::delete_:
      if (x.settings.store->Remove(path)) {
        co_await reply(x, makeHead(x, http::status::no_content, ""), "");
      } else {
        co_await replyText(x, http::status::not_found, "blob not found\n");
      }
      break;
    default:
      co_await methodNotAllowed(x, "GET, HEAD, PUT, POST, DELETE");
  }
}

template <class Stream>
asio::awaitable<void> handle(Exchange<Stream>& x) {
  const std::string_view path = PathOf(x.request().target());
  const Route route = RouteOf(path);
  if (route == Route::Hand) {
    co_await hand(x);
    co_return;
  }
  if (route == Route::Shake) {
    co_await shake(x);
    co_return;
  }
  if (errors::Error refused = x.settings.authority->Admit(x.field(http::field::authorization))) {
    Head head = makeHead(x, http::status::unauthorized, kText);
    head.set(http::field::www_authenticate, "Bearer realm=\"registry-emulator\"");
    co_await reply(x, std::move(head), refused.Text() + "\n");
    co_return;
  }
  switch (route) {
    case Route::Status:
      co_await registryStatus(x);
      break;
    case Route::Generate:
      co_await generate(x, path);
      break;
    case Route::Discard:
      co_await discard(x);
      break;
    default:
      co_await blobRequest(x, path);
  }
}

template <class Stream>
void logRequest(const Exchange<Stream>& x) {
  std::string line(x.request().method_string());
  line += ' ';
  line += x.request().target();
  line += x.status == 0 ? std::string(" -") : " " + std::to_string(x.status);
  line += " in=" + std::to_string(x.bytesIn) + " out=" + std::to_string(x.bytesOut);
  logLine(line);
}

// ---- connections -------------------------------------------------------

// A head that cannot be parsed gets a last answer before the connection
// closes: the framing of anything after it is unknown.
template <class Stream>
asio::awaitable<void> refuseMalformed(Stream& stream, beast::error_code ec) {
  const bool tooLarge = ec == http::error::header_limit;
  http::response<http::string_body> res{
      tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  res.set(http::field::server, kServerName);
  res.set(http::field::content_type, kText);
  res.body() = "malformed request: " + ec.message() + "\n";
  res.prepare_payload();
  res.keep_alive(false);
  expire(stream, kIoTimeout);
  co_await http::async_write(stream, res, kToken);
}

template <class Stream>
asio::awaitable<void> serveRequests(Stream& stream, const ServerSettings& settings) {
  beast::flat_buffer buffer;
  std::vector<char> piece(kPieceSize);
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // Each handler bounds what it reads itself; the parser only frames it.
    parser.body_limit(boost::none);
    expire(stream, kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kToken);
    if (ec) {
      // A peer that closes or falls silent between requests is the normal
      // end of a persistent connection.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuseMalformed(stream, ec);
      }
      co_return;
    }
    Exchange<Stream> x{stream, buffer, parser, piece, settings};
    x.keepAlive = parser.get().keep_alive();
    co_await handle(x);
    if (!settings.quiet) logRequest(x);
    if (!x.keepAlive) co_return;
  }
}

asio::awaitable<void> servePlain(tcp::socket socket,
                                 std::shared_ptr<const ServerSettings> settings) {
  beast::tcp_stream stream(std::move(socket));
  co_await serveRequests(stream, *settings);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serveTls(tcp::socket socket, std::shared_ptr<const ServerSettings> settings) {
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *settings->tls);
  expire(stream, kHandshakeTimeout);
  {
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kToken);
    if (ec) {
      logLine("TLS handshake failed: " + ec.message());
      co_return;
    }
  }
  co_await serveRequests(stream, *settings);
  // Best effort: a peer that already went does not answer the close_notify.
  expire(stream, kShutdownTimeout);
  co_await stream.async_shutdown(kToken);
}

// Only a bug gets here: expected failures travel as values.
void onConnectionEnd(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logLine(std::string("connection ended by an exception: ") + e.what());
  }
}

std::string sslErrorText(const std::string& file, const boost::system::error_code& ec) {
  return file + ": " + ec.message();
}

}  // namespace

errors::Result<std::shared_ptr<ssl::context>> NewTlsContext(const std::string& certFile,
                                                            const std::string& keyFile,
                                                            const std::string& clientCa) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  context->use_certificate_chain_file(certFile, ec);
  if (ec) return errors::New(sslErrorText(certFile, ec));
  // Also checks that the key belongs to the certificate.
  context->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return errors::New(sslErrorText(keyFile, ec));
  if (!clientCa.empty()) {
    context->load_verify_file(clientCa, ec);
    if (ec) return errors::New(sslErrorText(clientCa, ec));
    // Named in the certificate request, so that a client holding several
    // certificates picks the right one.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCa.c_str())) {
      SSL_CTX_set_client_CA_list(context->native_handle(), names);
    }
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

asio::awaitable<void> Serve(tcp::acceptor acceptor,
                            std::shared_ptr<const ServerSettings> settings) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    // Each connection on a strand of its own: its coroutine and the timer
    // of its stream never run at the same time.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kToken);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Typically out of file descriptors: wait for connections to end.
      logLine("accept failed: " + ec.message());
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kToken);
      continue;
    }
    const auto executor = socket.get_executor();
    tcp::socket connection(std::move(socket));
    // Answers go out as written, not held back for the client's ACK.
    boost::system::error_code ignored;
    connection.set_option(tcp::no_delay(true), ignored);
    if (settings->tls) {
      asio::co_spawn(executor, serveTls(std::move(connection), settings), onConnectionEnd);
    } else {
      asio::co_spawn(executor, servePlain(std::move(connection), settings), onConnectionEnd);
    }
  }
}

}  // namespace registry_emulator
