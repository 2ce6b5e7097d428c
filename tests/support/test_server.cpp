/*
 * Runs an HTTP/1.1 server, plain or TLS, on one thread of its own, and lets tests script how it
 * answers or misbehaves. The accept loop starts a coroutine for each connection, which reads a
 * request, asks the current handlers for a `Reply`, records the request and writes the reply with
 * whatever cut, stall or reset it calls for. Sockets, timers and the acceptor are worked from the
 * server thread, so other threads post to it. The handlers and the received requests are shared
 * under a mutex, the counters are atomics.
 */
#include "test_server.hpp"

#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace test_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes each awaited operation give its error code as a value, as in `auto [ec, n]`, instead of
// throwing, so a broken connection is an ordinary branch.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: `std::tolower` is undefined for negative values, which a plain char above
    // 0x7f may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool hasField(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (equalFold(f.first, name)) return true;
  }
  return false;
}

std::string hex(std::size_t n) {
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%zx", n);
  return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace

// Gives the first field of that name, compared without regard to case. An absent field and an
// empty one both give "", so use `Has` to tell them apart and `Count` to find duplicates.
std::string ReceivedRequest::Field(std::string_view name) const {
  for (const auto& f : fields) {
    if (equalFold(f.first, name)) return f.second;
  }
  return {};
}

bool ReceivedRequest::Has(std::string_view name) const { return hasField(fields, name); }

std::size_t ReceivedRequest::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields) n += equalFold(f.first, name) ? 1 : 0;
  return n;
}

std::string PatternBytes(std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + i;
    // The byte depends only on its absolute offset, so a stream may be cut into pieces anywhere
    // and still match. The shifted terms keep blocks from repeating: offset 0 gives 0, but offset
    // 1024 gives 7, as 1024 * 131 is a multiple of 256 and 1024 >> 10 adds 7.
    out[i] = static_cast<char>((at * 131 + (at >> 10) * 7 + (at >> 20)) & 0xff);
  }
  return out;
}

// Continues from `crc`, so feeding the pieces of a body in order, each with the previous result,
// gives the CRC of the whole.
std::uint32_t Crc32(std::string_view data, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

// Finishes the digest, so call it once, after the last `Update`.
std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The buffer is sized for the worst case, so that a single `deflate` call with `Z_FINISH` can
  // complete the stream. The resize below trims it to what was written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked only after `deflateEnd`, so that the zlib state is released when this throws too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// What the server thread and the `TestServer` methods share. Member order matters: `options` comes
// first because later members are initialised from it, and `context` comes before the work guard,
// acceptor and timer that are built on it. The acceptor listens once this is constructed, before
// the thread exists.
struct TestServer::State {
  State(Handler h, ServerOptions o)
      : options(std::move(o)),
        handler(std::move(h)),
        work(asio::make_work_guard(context)),
        acceptor(context, tcp::endpoint(asio::ip::make_address(options.address), options.port)),
        forever(context, asio::steady_timer::time_point::max()) {
    if (options.tls) {
      tls.emplace(asio::ssl::context::tls_server);
      SSL_CTX* ctx = tls->native_handle();
      if (SSL_CTX_use_certificate(ctx, options.tls->identity.certificate.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, options.tls->identity.key.get()) != 1)
        throw std::runtime_error("test server: TLS identity refused");
      if (options.tls->clientCa) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), options.tls->clientCa.get());
        // With a client CA set, a client that presents no certificate, or one that does not
        // verify, fails the handshake.
        tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      }
    }
  }

  // Runs on the server thread only. Closing makes the pending operations of each connection finish
  // with an error, and its coroutine then ends by itself. The set does not change during the loop,
  // since a socket leaves it only when that coroutine ends. TLS connections lose their TCP socket
  // without a close_notify.
  void closeAll() {
    for (tcp::socket* s : open) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  }

  // Hands out a copy, so the handler runs without the mutex and may itself call `SetHandler` or
  // `Received`. A replaced handler takes effect with the next request that asks for it.
  Handler currentHandler() {
    std::lock_guard lock(mutex);
    return handler;
  }

  HeadHandler currentHeadHandler() {
    std::lock_guard lock(mutex);
    return headHandler;
  }

  void record(ReceivedRequest request) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
  }

  ServerOptions options;
  std::mutex mutex;  // guards the handlers and received
  Handler handler;
  HeadHandler headHandler;
  std::atomic<int> requestsPerConnection = options.requestsPerConnection;
  std::vector<ReceivedRequest> received;
  std::atomic<int> accepted = 0;
  std::atomic<int> closed = 0;
  std::atomic<int> failedHandshakes = 0;
  std::atomic<int> handshakes = 0;

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  asio::steady_timer forever;  // what never-ending answers wait on
  std::set<tcp::socket*> open;  // server thread only
  bool stopping = false;
  std::thread thread;
};

namespace {

using State = TestServer::State;

// `data` is only a view: its bytes must live until the write completes. A temporary string within
// the caller's co_await expression does.
template <class Stream>
asio::awaitable<bool> write(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), kToken);
  co_return !ec;
}

// Builds the status line and fields. A Content-Length or Transfer-Encoding among the reply's own
// fields suppresses the computed one, so a test can announce a length that the body does not have.
// The request method plays no part, so an answer to HEAD still announces the length of its body.
std::string composeHead(const Reply& reply, const std::string& body, bool chunked) {
  std::string reason = reply.reason;
  if (reason.empty()) reason = std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status)));
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : reply.fields) head += name + ": " + value + "\r\n";
  if (reply.gzip && !hasField(reply.fields, "Content-Encoding")) head += "Content-Encoding: gzip\r\n";
  const bool bodyless = reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (!hasField(reply.fields, "Content-Length") && !hasField(reply.fields, "Transfer-Encoding") && !bodyless) {
    if (chunked)
      head += "Transfer-Encoding: chunked\r\n";
    else if (reply.framing == Reply::Framing::Length)
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (reply.close) head += "Connection: close\r\n";
  // The padding is spread over several fields of at most 8192 value bytes: 20000 gives X-Pad-0 and
  // X-Pad-1 with 8192 each and X-Pad-2 with 3616. Names and line ends come on top of that.
  std::size_t padding = reply.headPadding;
  for (int i = 0; padding > 0; ++i) {
    const std::size_t piece = std::min<std::size_t>(padding, 8192);
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(piece, 'p') + "\r\n";
    padding -= piece;
  }
  head += "\r\n";
  return head;
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Reads the rest of the request body into `request` (what is kept, its size
// and CRC); false when the connection failed first.
template <class Stream>
asio::awaitable<bool> readBody(State* s, Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                               std::vector<char>& chunk, ReceivedRequest& request) {
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kToken);
    // `need_buffer` only says that the chunk is full while more body follows, so the loop goes on
    // with the same memory.
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    // The parser leaves the unused room in `size`: of 65536 bytes with 60536 left, 5000 were read.
    // Size and CRC cover the whole body, while the stored text stops at `storedBodyLimit`.
    const std::size_t got = chunk.size() - parser.get().body().size;
    const std::string_view piece(chunk.data(), got);
    request.bodyCrc = Crc32(piece, request.bodyCrc);
    request.bodySize += got;
    if (request.body.size() < s->options.storedBodyLimit)
      request.body.append(piece.substr(0, s->options.storedBodyLimit - request.body.size()));
  }
  co_return true;
}

// Waits until the peer has taken every byte written (at most 2 s), so that
// a reset that follows cuts the body where the reply meant it to.
asio::awaitable<void> drainSendQueue(State* s, tcp::socket& socket) {
  asio::steady_timer pause(s->context);
  for (int i = 0; i < 2000; ++i) {
    int unsent = 0;
#if defined(__linux__)
    // The count includes bytes sent but not yet acknowledged, so zero means that the peer's system
    // holds them all, not that its program has read them.
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent == 0) co_return;
#else
    // macOS: the bytes in the send buffer, which keeps them until acknowledged.
    socklen_t size = sizeof unsent;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_NWRITE, &unsent, &size) != 0 || unsent == 0)
      co_return;
#endif
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(kToken);
  }
}

// Resets the connection: with a zero linger time, closing sends RST.
template <class Stream>
asio::awaitable<void> reset(State* s, Stream& stream) {
  tcp::socket& socket = beast::get_lowest_layer(stream);
  co_await drainSendQueue(s, socket);
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Closes after an answer that left the request body unread: the sending
// side first, then what the client still sends is dropped until it closes
// (at most 2 s). Closing at once with unread bytes would send RST, which
// may destroy the answer before the client reads it. Over TLS the session's
// own shutdown does the closing.
template <class Stream>
asio::awaitable<void> lingeringClose(State* s, Stream& stream) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
    // The flag keeps a late timer handler off a socket that may be gone.
    auto reading = std::make_shared<bool>(true);
    asio::steady_timer limit(s->context, std::chrono::seconds(2));
    limit.async_wait([&stream, reading](boost::system::error_code waited) {
      // Cancelling makes the pending read below fail, which ends the loop.
      if (!waited && *reading) stream.cancel(waited);
    });
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kToken);
      if (ec) break;
    }
    *reading = false;
    limit.cancel();
  }
}

// Sends `reply` to `request`; gives whether the connection may carry
// another request.
template <class Stream>
asio::awaitable<bool> respond(State* s, Stream& stream, const ReceivedRequest& request, const Reply& reply,
                              bool keepAlive) {
  // The order of the checks decides which setting wins: dropping comes before never answering, and
  // both before the delay. After the head, `stallMidBody` comes before `cutAfter`, and that before
  // `resetMidBody`.
  if (reply.dropWithoutReply) co_return false;
  if (reply.never) {
    // Ends only when the server's destructor cancels the timer, even if the client has gone long
    // before.
    co_await s->forever.async_wait(kToken);
    co_return false;
  }
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(s->context, reply.delay);
    co_await timer.async_wait(kToken);
  }
  const bool generated = reply.generatedBytes > 0;
  const bool chunked = generated || reply.framing == Reply::Framing::Chunked;
  const std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
  if (!co_await write(stream, reply.preamble + composeHead(reply, body, chunked))) co_return false;
  if (reply.closeAfterHead) co_return false;
  // These answers carry no body bytes whatever the head says. Sending some would make the client
  // take them for the start of the next response.
  const bool bodyless = request.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                        reply.status / 100 == 1;
  if (!bodyless) {
    if (reply.stallMidBody) {
      if (!co_await write(stream, std::string_view(body).substr(0, body.size() / 2))) co_return false;
      co_await s->forever.async_wait(kToken);
      co_return false;
    }
    if (reply.cutAfter) {
      // Named, not a temporary of the co_await: g++ 12 frees a conditional's
      // temporaries there twice.
      std::string kept = body.substr(0, std::min(*reply.cutAfter, body.size()));
      // What is kept goes out as one complete chunk without the final zero chunk, so the client
      // meets a body that ends early rather than a broken chunk. Nothing is sent for an empty
      // piece, because a chunk of size 0 would end the body properly.
      if (chunked && !kept.empty()) kept = hex(kept.size()) + "\r\n" + kept + "\r\n";
      co_await write(stream, kept);
      co_return false;
    }
    // A reset comes after half the body, whatever its framing.
    const std::uint64_t cutAt = reply.resetMidBody ? (generated ? reply.generatedBytes : body.size()) / 2
                                                   : std::numeric_limits<std::uint64_t>::max();
    if (generated) {
      for (std::uint64_t sent = 0; sent < reply.generatedBytes;) {
        // Tested between pieces, so the cut falls on the first piece boundary at or past the half:
        // of 200000 bytes the half is 100000, and sending stops after three pieces of 49152, at
        // 147456.
        if (sent >= cutAt) break;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(48 * 1024, reply.generatedBytes - sent));
        if (!co_await write(stream, hex(size) + "\r\n" + PatternBytes(sent, size) + "\r\n")) co_return false;
        sent += size;
      }
      if (!reply.resetMidBody && !co_await write(stream, "0\r\n\r\n")) co_return false;
    } else if (chunked) {
      // Two chunks, so that chunk boundaries get crossed.
      const std::size_t half = body.size() / 2;
      for (const auto piece : {std::string_view(body).substr(0, half), std::string_view(body).substr(half)}) {
        // A body of one byte has an empty first half, and a chunk of size 0 would end the body
        // before that byte.
        if (piece.empty()) continue;
        if (!co_await write(stream, hex(piece.size()) + "\r\n" + std::string(piece) + "\r\n")) co_return false;
        if (reply.resetMidBody) break;
      }
      // The zero chunk marks a complete body, so it is left out before a reset.
      if (!reply.resetMidBody && !co_await write(stream, "0\r\n\r\n")) co_return false;
    } else if (!co_await write(stream, std::string_view(body).substr(0, std::min<std::uint64_t>(cutAt, body.size())))) {
      co_return false;
    }
  }
  if (reply.resetMidBody) {
    co_await reset(s, stream);
    co_return false;
  }
  // True keeps the connection for another request. A body framed by the end of the connection must
  // close it, as the client has no other sign of its end.
  co_return !(reply.close || reply.dropAfter || reply.framing == Reply::Framing::UntilClose || !keepAlive);
}

// Serves the requests of one connection until it ends.
template <class Stream>
asio::awaitable<void> serve(State* s, Stream& stream, int connection, std::string serverName = {}) {
  // Lives outside the loop because a read may take in bytes past the current request, and these
  // belong to the next one. The parser, in contrast, serves a single message and is made anew each
  // time.
  beast::flat_buffer buffer;
  std::vector<char> chunk(64 * 1024);
  for (int index = 1;; ++index) {
    Parser parser;
    parser.header_limit(1 << 20);
    // Lifts Beast's default limit on request bodies, so that tests can upload large ones.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kToken);
    if (ec) co_return;
    const int limit = s->requestsPerConnection;
    // Checked once the next head has arrived: with a limit of 2 the third request is read, then
    // the connection closes without an answer or a record. Zero means no limit.
    if (limit > 0 && index > limit) co_return;
    ReceivedRequest request;
    request.connection = connection;
    request.indexOnConnection = index;
    request.serverName = serverName;
    request.method = std::string(parser.get().method_string());
    request.target = std::string(parser.get().target());
    for (const auto& f : parser.get()) request.fields.emplace_back(f.name_string(), f.value());
    const bool keepAlive = parser.keep_alive();

    if (const HeadHandler onHead = s->currentHeadHandler()) {
      // The head handler sees the request before its body is read. If it gives no reply, the
      // request takes the ordinary path below.
      if (std::optional<Reply> early = onHead(request)) {
        request.answeredBeforeBody = true;
        const bool bodyPending = !parser.is_done();
        // Said in the head, as servers do, when the connection will not
        // carry another request.
        if (bodyPending && early->unread == Reply::Unread::Close) early->close = true;
        bool keep = co_await respond(s, stream, request, *early, keepAlive);
        // Dropped, reset or never answered: the connection ends as it is.
        const bool abrupt = early->dropWithoutReply || early->resetMidBody || early->never;
        if (bodyPending && !abrupt) {
          if (keep && early->unread == Reply::Unread::Discard) {
            // The connection can carry another request only after the rest of this body is taken
            // off it, otherwise those bytes would be parsed as the next head.
            keep = co_await readBody(s, stream, buffer, parser, chunk, request);
          } else {
            co_await lingeringClose(s, stream);
            keep = false;
          }
        }
        // Recorded after the answer here, so that the size and CRC of a discarded body are
        // included. A body dropped by `lingeringClose` is not counted.
        s->record(std::move(request));
        if (!keep) co_return;
        continue;
      }
    }

    // Comes after the head handler, so a request refused early never gets the 100 and its client
    // can keep the body back.
    if (s->options.answerContinue && !parser.is_done() && parser.get().version() >= 11 &&
        equalFold(parser.get()[bhttp::field::expect], "100-continue")) {
      if (!co_await write(stream, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }
    if (!co_await readBody(s, stream, buffer, parser, chunk, request)) co_return;
    request.chunked = parser.chunked();
    // Trailer fields were merged into the header by now.
    request.fields.clear();
    for (const auto& f : parser.get()) request.fields.emplace_back(f.name_string(), f.value());
    const Handler handler = s->currentHandler();
    // Runs on the server thread, so a handler that blocks holds up every connection. Use
    // `Reply::delay` to make a single answer slow. Without a handler the default reply is sent.
    Reply reply = handler ? handler(request) : Reply{};
    // Recorded before the answer goes out, so a test that has the answer finds the request in
    // `Received`. It is copied because `respond` still needs it.
    s->record(request);
    if (!co_await respond(s, stream, request, reply, keepAlive)) co_return;
  }
}

// Keeps a socket in the set that CloseConnections and the destructor shut.
class Registration {
 public:
  // The set keeps the bare address, so the socket must not move while registered. `session`
  // registers it in its final place, which for TLS is inside the stream.
  Registration(State* s, tcp::socket* socket) : s_(s), socket_(socket) { s_->open.insert(socket_); }
  ~Registration() { s_->open.erase(socket_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  State* s_;
  tcp::socket* socket_;
};

asio::awaitable<void> session(State* s, tcp::socket socket, int connection) {
  if (!s->tls) {
    Registration registration(s, &socket);
    co_await serve(s, socket, connection);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    ++s->closed;
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *s->tls);
  // Registered before the handshake, so `closeAll` also cuts connections that are still waiting in
  // the delay or shaking hands.
  Registration registration(s, &stream.next_layer());
  if (s->options.tls->handshakeDelay.count() > 0) {
    asio::steady_timer timer(s->context, s->options.tls->handshakeDelay);
    co_await timer.async_wait(kToken);
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kToken);
  if (ec) {
    ++s->failedHandshakes;
    // A failed handshake counts here but not in `closed`, which counts only connections that got
    // as far as `serve`.
    co_return;
  }
  ++s->handshakes;
  // Null when the client sent no server name; the requests then record an empty one.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  co_await serve(s, stream, connection, sni != nullptr ? sni : "");
  // close_notify, so that a body that ends with the connection ends cleanly;
  // an idle client never answers it, so the wait for its own is short.
  asio::steady_timer limit(s->context, std::chrono::milliseconds(200));
  // The flag keeps a late timer handler off a stream that may be gone: one
  // that expired as the shutdown completed is queued already.
  auto waiting = std::make_shared<bool>(true);
  limit.async_wait([&stream, waiting](boost::system::error_code waited) {
    if (!waited && *waiting) stream.next_layer().close(waited);
  });
  co_await stream.async_shutdown(kToken);
  *waiting = false;
  limit.cancel();
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  ++s->closed;
}

asio::awaitable<void> acceptLoop(State* s) {
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kToken);
    // Must come before the error check: closing the acceptor makes the accept fail, and `continue`
    // would then start another accept instead of ending the loop.
    if (s->stopping) co_return;
    if (ec) continue;
    const int connection = ++s->accepted;
    // Heads and bodies go out in separate writes; Nagle would hold the
    // second back for the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(s->context, session(s, std::move(socket), connection), asio::detached);
  }
}

}  // namespace

ServerOptions TlsOptions(Identity identity, std::shared_ptr<X509> clientCa,
                         std::chrono::milliseconds handshakeDelay) {
  ServerOptions options;
  options.tls = ServerTls{std::move(identity), std::move(clientCa), handshakeDelay};
  return options;
}

TestServer::TestServer(Handler handler, ServerOptions options)
    : state_(std::make_shared<State>(std::move(handler), std::move(options))) {
  State* s = state_.get();
  // Queued before the thread starts, so `run` finds the accept loop waiting. Clients may connect
  // as soon as the constructor returns.
  asio::co_spawn(s->context, acceptLoop(s), asio::detached);
  s->thread = std::thread([s] { s->context.run(); });
}

// The closing is posted because the acceptor, timer and sockets belong to the server thread.
// Releasing the work guard lets `run` return once every coroutine has ended, and the join waits
// for that. Reply and handshake delays are not cancelled, so a pending one is waited out.
TestServer::~TestServer() {
  State* s = state_.get();
  asio::post(s->context, [s] {
    s->stopping = true;
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    s->forever.cancel();
    s->closeAll();
  });
  s->work.reset();
  s->thread.join();
}

std::uint16_t TestServer::Port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestServer::Url(std::string_view path) const {
  const std::string& address = state_->options.address;
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's: `::1`
  // becomes `[::1]`.
  return UrlFor(address.find(':') == std::string::npos ? address : "[" + address + "]", path);
}

std::string TestServer::UrlFor(std::string_view host, std::string_view path) const {
  return std::string(state_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(Port()) +
         std::string(path);
}

int TestServer::Accepted() const { return state_->accepted; }

std::vector<ReceivedRequest> TestServer::Received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->received.size();
}

int TestServer::Closed() const { return state_->closed; }

int TestServer::FailedHandshakes() const { return state_->failedHandshakes; }

int TestServer::Handshakes() const { return state_->handshakes; }

void TestServer::SetHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void TestServer::SetHeadHandler(HeadHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->headHandler = std::move(handler);
}

// Read anew for each request, so the change also reaches connections already open.
void TestServer::SetRequestsPerConnection(int n) { state_->requestsPerConnection = n; }

// Returns after the open sockets are closed; the server goes on accepting new ones. Do not call it
// from a handler: that would make the server thread wait for a task that only it can run.
void TestServer::CloseConnections() {
  // Shared with the posted task, because the waiting thread may wake and return while `set_value`
  // is still finishing.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  State* s = state_.get();
  asio::post(s->context, [s, done] {
    s->closeAll();
    done->set_value();
  });
  finished.wait();
}

}  // namespace test_support
