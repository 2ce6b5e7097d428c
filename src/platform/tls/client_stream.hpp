// The client side of a TLS connection over a TCP socket: OpenSSL reads its
// records from one input buffer that socket reads fill, and sends what it
// writes on the socket at once.
//
// Asio's ssl::stream passes every byte through a BIO pair, a copy more each
// way, and queues the completion of every write, which costs a round of
// the reactor's poll; here a write that the socket takes at once is done
// when the call returns. Errors are those the Asio stream gives: OpenSSL's
// in Asio's ssl category, the socket's own, and stream_truncated for an end
// of the connection that no close_notify announced.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <tuple>

#include "platform/errors/errors.hpp"

namespace platform::tls {

class ClientStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Buffers = std::array<boost::asio::const_buffer, 3>;

  // A stream over connected `socket` with a connection of `context`, its
  // handshake still to come. Fails only when OpenSSL cannot make the
  // connection's state.
  static errors::Result<std::unique_ptr<ClientStream>> New(Socket socket, SSL_CTX* context);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  SSL* native_handle() const { return ssl_; }
  // The socket under the stream; it may be replaced by one of another
  // io_context holding the same descriptor while nothing is pending.
  Socket& next_layer() { return socket_; }

  boost::asio::awaitable<std::tuple<boost::system::error_code>> Handshake();
  // At least one byte into `buffer`, waiting for the peer when nothing is
  // there; then, without waiting, whatever further records have arrived
  // whole, up to the buffer's end. A failure met after some bytes is told
  // by the next call.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer);
  // Whether a read now would give bytes without waiting for the peer: a
  // whole record has arrived (or one of the largest size waits in the
  // socket).
  bool RecordWaiting();

  // Encrypts and sends what the socket takes now of `buffers` (small ones
  // together, as one record). True when that was all of them or a write
  // failed (`ec`); false when the rest is for WriteRest. `written` counts
  // the bytes of `buffers` taken either way.
  bool WriteNow(const Buffers& buffers, boost::system::error_code& ec, std::size_t& written);
  // Writes `buffers` after the first `written` bytes, waiting for room;
  // gives the failure, if any, and the count of all bytes taken.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> WriteRest(
      Buffers buffers, std::size_t written);

 private:
  enum class Step { done, wantRead, wantWrite, failed };
  struct inputRoom {
    std::unique_ptr<char[]> bytes;
    void clear() {}
    std::size_t capacity() const;
  };

  ClientStream(Socket socket, SSL* ssl);

  static int bioRead(BIO* bio, char* out, int size);
  static int bioWrite(BIO* bio, const char* data, int size);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  static int bioCreate(BIO* bio);
  static BIO_METHOD* bioMethod();

  // What an OpenSSL call that gave `result` asks for; `ec` holds its
  // failure.
  Step stepAfter(int result, boost::system::error_code& ec);
  // Reads more of the peer's bytes into the input; its end as
  // stream_truncated unless the peer closed the session first.
  boost::asio::awaitable<boost::system::error_code> fill();
  boost::asio::awaitable<boost::system::error_code> waitWritable();
  // After a call that did not finish: waits for what `step` asks for, or
  // gives the call's `failure`.
  boost::asio::awaitable<boost::system::error_code> proceed(Step step,
                                                            boost::system::error_code failure);
  // Reads the records that are here whole into `out`, without waiting.
  std::size_t readArrived(char* out, std::size_t size);
  bool wholeRecordArrived() const;
  void releaseInputWhenEmpty();
  // Writes from `written` on until all went, the socket is full or a
  // write fails.
  Step writeWhatFits(const Buffers& buffers, std::size_t& written, boost::system::error_code& ec);

  Socket socket_;
  SSL* ssl_;
  // The peer's bytes that OpenSSL has not taken yet: [inBegin_, inEnd_).
  inputRoom input_;
  std::size_t inBegin_ = 0;
  std::size_t inEnd_ = 0;
  // The socket holds a record: the next fill reads without waiting.
  bool inputArrived_ = false;
  // A send that failed inside OpenSSL's write.
  boost::system::error_code sendError_;
  // A read failure that came after bytes of the same call.
  boost::system::error_code heldReadError_;
};

}  // namespace platform::tls
