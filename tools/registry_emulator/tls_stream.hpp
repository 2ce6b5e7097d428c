// The emulator's TLS connections, behind reads and writes that are not
// templates. Beast's HTTP operations over Asio's ssl::stream nest each of
// their steps in the stream's own TLS operations, and compiling them for
// it took twice as long as everything else in the emulator; over this
// stream they are compiled as cheaply as over a plain one, and the TLS
// operations once, in tls_stream.cpp.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace registry_emulator {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Layer = boost::asio::ssl::stream<boost::beast::tcp_stream>;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

  executor_type get_executor() { return stream_.get_executor(); }
  // Beast's get_lowest_layer finds the TCP stream, and its timer, through
  // this.
  Layer& next_layer() { return stream_; }

  boost::asio::awaitable<boost::system::error_code> Handshake();
  // Sends close_notify and waits for the peer's.
  boost::asio::awaitable<void> Shutdown();

  // As Asio's TLS stream does, each takes the first non-empty buffer of
  // the sequence only.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](Handler handler, boost::asio::mutable_buffer buffer) {
          readSome(buffer, std::move(handler));
        },
        token, firstNonEmpty<boost::asio::mutable_buffer>(buffers));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](Handler handler, boost::asio::const_buffer buffer) {
          writeSome(buffer, std::move(handler));
        },
        token, firstNonEmpty<boost::asio::const_buffer>(buffers));
  }

 private:
  using Signature = void(boost::system::error_code, std::size_t);
  using Handler = boost::asio::any_completion_handler<Signature>;

  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  void readSome(boost::asio::mutable_buffer buffer, Handler handler);
  void writeSome(boost::asio::const_buffer buffer, Handler handler);

  Layer stream_;
};

}  // namespace registry_emulator
