#include "registry_emulator/server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "registry_emulator/blobs.hpp"
#include "registry_emulator/exchange.hpp"
#include "registry_emulator/generators.hpp"
#include "registry_emulator/http_rules.hpp"
#include "registry_emulator/status.hpp"
#include "registry_emulator/token_exchange.hpp"

namespace registry_emulator {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace errors = platform::errors;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// An idle persistent connection is closed after this.
constexpr auto kIdleTimeout = 60s;
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kShutdownTimeout = 5s;
constexpr auto kAcceptBackoff = 100ms;

// Sends each request to the handler of what it asks for. Everything but the
// token exchange needs an admitted session token.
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
  TlsStream stream(std::move(socket), *settings->tls);
  expire(stream, kHandshakeTimeout);
  const boost::system::error_code ec = co_await stream.Handshake();
  if (ec) {
    logLine("TLS handshake failed: " + ec.message());
    co_return;
  }
  co_await serveRequests(stream, *settings);
  // Best effort: a peer that already went does not answer the close_notify.
  expire(stream, kShutdownTimeout);
  co_await stream.Shutdown();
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
