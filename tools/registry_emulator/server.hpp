// The emulator's HTTP/1.1 server: one coroutine per connection, persistent
// connections, bodies streamed through a fixed buffer per connection.
#pragma once

#include <openssl/evp.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "platform/errors/errors.hpp"
#include "registry_emulator/authority.hpp"
#include "registry_emulator/blob_store.hpp"

namespace registry_emulator {

// Everything the connections share; read-only once serving starts (the
// authority and the store guard their own state).
struct ServerSettings {
  std::shared_ptr<Authority> authority;
  std::shared_ptr<EVP_PKEY> publicKey;  // enciphers hand secrets
  std::shared_ptr<BlobStore> store;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  bool gzip = false;   // compress blob downloads for clients that accept it
  bool quiet = false;  // no log line per request
  // Location as "<scheme>://<Host><path>" when the request sent a Host.
  bool absoluteUrls = false;
};

// A TLS server context from PEM files: the certificate chain and its key,
// and when `clientCa` is not empty, client certificates required and
// verified against it. TLS 1.2 at least. Errors: "<file>: <OpenSSL text>".
platform::errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(
    const std::string& certFile, const std::string& keyFile, const std::string& clientCa);

// Accepts connections on `acceptor` and serves each on a coroutine of its
// own, on the acceptor's execution context, until the acceptor is closed. A
// failed accept is logged and retried after a pause.
boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const ServerSettings> settings);

}  // namespace registry_emulator
