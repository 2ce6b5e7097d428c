#include "platform/tls/client_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/runtime/thread_spare.hpp"
#include "platform/tls/openssl_error.hpp"

namespace platform::tls {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// The largest TLS record: a 5-byte header and 2^14 bytes of data with up
// to 256 of protection.
constexpr std::size_t kLargestRecord = 5 + 16384 + 256;
// A socket read takes up to two such records: a large body needs half as
// many reads as records.
constexpr std::size_t kInputSize = 2 * kLargestRecord;
// Buffers written together that fit in one record go as one (a chunk's
// size line, its data and its CRLF), not as a record and a send each.
constexpr std::size_t kGatherLimit = 16384;

struct piece {
  const char* data = nullptr;
  std::size_t size = 0;
};

// What one SSL_write takes of `buffers` from `offset` on: the rest of them
// gathered into one piece when it fits in a record, else the rest of the
// buffer that `offset` falls in. A write repeated after the socket was full
// gathers the same bytes again, which OpenSSL allows when told that write
// buffers may move.
piece nextPiece(const ClientStream::Buffers& buffers, std::size_t offset) {
  std::array<piece, 3> rest;
  std::size_t count = 0;
  std::size_t restSize = 0;
  for (const auto& buffer : buffers) {
    if (offset >= buffer.size()) {
      offset -= buffer.size();
      continue;
    }
    rest[count++] = {static_cast<const char*>(buffer.data()) + offset, buffer.size() - offset};
    restSize += buffer.size() - offset;
    offset = 0;
  }
  if (count <= 1 || restSize > kGatherLimit) return rest[0];
  thread_local std::array<char, kGatherLimit> gathered;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(gathered.data() + at, rest[i].data, rest[i].size);
    at += rest[i].size;
  }
  return {gathered.data(), at};
}

}  // namespace

std::size_t ClientStream::inputRoom::capacity() const { return bytes ? kInputSize : 0; }

errors::Result<std::unique_ptr<ClientStream>> ClientStream::New(Socket socket, SSL_CTX* context) {
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return OpensslError("making a connection");
  std::unique_ptr<ClientStream> stream(new ClientStream(std::move(socket), ssl));
  BIO_METHOD* method = bioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return OpensslError("making a connection's input and output");
  BIO_set_data(bio, stream.get());
  SSL_set_bio(ssl, bio, bio);
  return stream;
}

ClientStream::ClientStream(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {
  // As Asio's streams: a write may end after any whole record and be
  // repeated from another address; idle connections hold no record
  // buffers.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  SSL_set_connect_state(ssl_);
  // OpenSSL's sends must never block the thread.
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

ClientStream::~ClientStream() { SSL_free(ssl_); }

int ClientStream::bioRead(BIO* bio, char* out, int size) {
  auto* self = static_cast<ClientStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = self->inEnd_ - self->inBegin_;
  if (have == 0 || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(have, static_cast<std::size_t>(size));
  std::memcpy(out, self->input_.bytes.get() + self->inBegin_, n);
  self->inBegin_ += n;
  if (self->inBegin_ == self->inEnd_) self->inBegin_ = self->inEnd_ = 0;
  return static_cast<int>(n);
}

int ClientStream::bioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<ClientStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n =
        ::send(self->socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
      return -1;
    }
    self->sendError_ = error_code(errno, asio::error::get_system_category());
    return -1;
  }
}

long ClientStream::bioControl(BIO*, int command, long, void*) {
  // Nothing is held back: every write has gone to the socket.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int ClientStream::bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* ClientStream::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "slp tls socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, &ClientStream::bioWrite);
    BIO_meth_set_read(m, &ClientStream::bioRead);
    BIO_meth_set_ctrl(m, &ClientStream::bioControl);
    BIO_meth_set_create(m, &ClientStream::bioCreate);
    return m;
  }();
  return method;
}

ClientStream::Step ClientStream::stepAfter(int result, error_code& ec) {
  // A call that waits for the socket shows it in the connection's state
  // and its BIO's flags; SSL_get_error would first look at the thread's
  // error queue, which costs as much as a small request's parsing.
  if (SSL_want_read(ssl_) && BIO_should_read(SSL_get_rbio(ssl_))) return Step::wantRead;
  if (SSL_want_write(ssl_) && BIO_should_write(SSL_get_wbio(ssl_))) return Step::wantWrite;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::wantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (sendError_) {
        ec = std::exchange(sendError_, {});
      } else if (const auto code = ERR_get_error(); code != 0) {
        ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else {
        ec = asio::ssl::error::unspecified_system_error;
      }
      break;
    case SSL_ERROR_SSL:
      ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
      break;
    default:
      ec = asio::ssl::error::unexpected_result;
      break;
  }
  // A failure must never read as success, whatever OpenSSL left to say.
  if (!ec) ec = asio::ssl::error::unexpected_result;
  // Every failure leaves the queue empty, so that reads and writes need
  // not empty it first: a stale entry would pass for their own failure.
  ERR_clear_error();
  return Step::failed;
}

asio::awaitable<error_code> ClientStream::fill() {
  if (!input_.bytes) {
    input_ = runtime::TakeSpare<inputRoom>();
    if (!input_.bytes) input_.bytes = std::make_unique_for_overwrite<char[]>(kInputSize);
  }
  if (inBegin_ > 0) {
    std::memmove(input_.bytes.get(), input_.bytes.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  const asio::mutable_buffer room(input_.bytes.get() + inEnd_, kInputSize - inEnd_);
  error_code ec;
  std::size_t n = 0;
  if (std::exchange(inputArrived_, false)) {
    n = socket_.read_some(room, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  }
  if (n == 0 && !ec) std::tie(ec, n) = co_await socket_.async_read_some(room, kToken);
  inEnd_ += n;
  if (n > 0) co_return error_code();
  if (ec && ec != asio::error::eof) co_return ec;
  // Only a close_notify before it makes the connection's end a clean one.
  if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) co_return error_code(asio::error::eof);
  co_return error_code(asio::ssl::error::stream_truncated);
}

asio::awaitable<error_code> ClientStream::waitWritable() {
  auto [ec] = co_await socket_.async_wait(Socket::wait_write, kToken);
  co_return ec;
}

asio::awaitable<error_code> ClientStream::proceed(Step step, error_code failure) {
  if (step == Step::wantRead) co_return co_await fill();
  if (step == Step::wantWrite) co_return co_await waitWritable();
  co_return failure;
}

void ClientStream::releaseInputWhenEmpty() {
  if (!input_.bytes || inBegin_ != inEnd_) return;
  inBegin_ = inEnd_ = 0;
  runtime::GiveSpare(input_, kInputSize);
  input_.bytes.reset();
}

bool ClientStream::wholeRecordArrived() const {
  const std::size_t have = inEnd_ - inBegin_;
  if (have < 5) return false;
  const auto* header = reinterpret_cast<const unsigned char*>(input_.bytes.get() + inBegin_);
  return have >= 5 + (std::size_t{header[3]} << 8 | header[4]);
}

bool ClientStream::RecordWaiting() {
  if (SSL_pending(ssl_) > 0 || wholeRecordArrived()) return true;
  error_code ec;
  inputArrived_ = socket_.available(ec) >= kLargestRecord && !ec;
  return inputArrived_;
}

asio::awaitable<std::tuple<error_code>> ClientStream::Handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    error_code ec;
    if (result == 1) {
      releaseInputWhenEmpty();
      co_return std::tuple{ec};
    }
    const Step step = stepAfter(result, ec);
    ec = co_await proceed(step, ec);
    if (ec) {
      releaseInputWhenEmpty();
      co_return std::tuple{ec};
    }
  }
}

std::size_t ClientStream::readArrived(char* out, std::size_t size) {
  std::size_t total = 0;
  while (total < size && (SSL_pending(ssl_) > 0 || wholeRecordArrived())) {
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, out + total, size - total, &n);
    if (result == 1) {
      total += n;
      continue;
    }
    // A record that is not data (a ticket, an alert) may stand for the
    // rest; what it asks for waits for the next read.
    error_code ec;
    if (stepAfter(result, ec) == Step::failed) heldReadError_ = ec;
    break;
  }
  return total;
}

asio::awaitable<std::tuple<error_code, std::size_t>> ClientStream::ReadSome(
    asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::tuple{error_code(), std::size_t{0}};
  if (heldReadError_) co_return std::tuple{std::exchange(heldReadError_, {}), std::size_t{0}};
  auto* const out = static_cast<char*>(buffer.data());
  for (;;) {
    std::size_t n = 0;
    const int result = SSL_read_ex(ssl_, out, buffer.size(), &n);
    if (result == 1) {
      n += readArrived(out + n, buffer.size() - n);
      releaseInputWhenEmpty();
      co_return std::tuple{error_code(), n};
    }
    error_code ec;
    const Step step = stepAfter(result, ec);
    ec = co_await proceed(step, ec);
    if (ec) {
      releaseInputWhenEmpty();
      co_return std::tuple{ec, std::size_t{0}};
    }
  }
}

ClientStream::Step ClientStream::writeWhatFits(const Buffers& buffers, std::size_t& written,
                                               error_code& ec) {
  const std::size_t total = asio::buffer_size(buffers);
  while (written < total) {
    const piece next = nextPiece(buffers, written);
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, next.data, next.size, &n);
    if (result != 1) return stepAfter(result, ec);
    written += n;
  }
  return Step::done;
}

bool ClientStream::WriteNow(const Buffers& buffers, error_code& ec, std::size_t& written) {
  written = 0;
  ec = {};
  const Step step = writeWhatFits(buffers, written, ec);
  // A write that must read first would need the reader's input while the
  // reader may be waiting on it. Renegotiation, the one cause, is refused
  // by the handshake policy.
  if (step == Step::wantRead) ec = asio::ssl::error::unexpected_result;
  return step != Step::wantWrite;
}

asio::awaitable<std::tuple<error_code, std::size_t>> ClientStream::WriteRest(Buffers buffers,
                                                                             std::size_t written) {
  for (;;) {
    error_code ec;
    const Step step = writeWhatFits(buffers, written, ec);
    if (step == Step::wantWrite) {
      ec = co_await waitWritable();
      if (!ec) continue;
    } else if (step == Step::wantRead) {
      ec = asio::ssl::error::unexpected_result;  // see WriteNow
    }
    co_return std::tuple{ec, written};
  }
}

}  // namespace platform::tls
