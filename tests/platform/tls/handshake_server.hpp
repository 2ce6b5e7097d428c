// A bare OpenSSL server for handshake tests, on 127.0.0.1 and a port of the
// system's choosing. It serves one connection at a time on a thread of its
// own: takes the client's ClientHello apart, completes the handshake, reads
// one request head and answers "ok". It can ask for a client certificate,
// name the authorities it accepts, limit its versions and the signature
// algorithms it takes from clients, and ask for renegotiation.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace tls_testing {

// The parts of a ClientHello the tests look at, in wire order.
struct ClientHello {
  unsigned legacyVersion = 0;
  std::vector<std::uint16_t> cipherSuites;
  std::vector<int> extensions;  // extension types present
  std::vector<std::uint16_t> supportedVersions;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> keyShares;  // the groups of the key shares
  std::string serverName;  // host_name of server_name; "" when absent

  bool Has(int extension) const;
};

// What the server saw on one connection.
struct Connection {
  ClientHello hello;
  int clientHellos = 0;  // a second one would be a renegotiation
  bool handshakeDone = false;
  bool peerCertificate = false;  // the client presented a certificate
  bool requestRead = false;
  std::string error;  // OpenSSL's reason for the first failure, "" when none
  std::vector<std::pair<int, int>> alertsReceived;  // level, description
};

struct HandshakeServerOptions {
  test_support::Identity identity{};
  int maxVersion = 0;  // 0: the library's newest
  // Lets TLS 1.0/1.1 through on the server side (security level 0).
  bool legacyVersions = false;
  // Ask for a client certificate; with `requireClientCertificate` the
  // handshake fails without one.
  bool requestClientCertificate = false;
  bool requireClientCertificate = false;
  std::shared_ptr<X509> trustedClientCa = nullptr;  // verifies client certificates
  std::vector<std::shared_ptr<X509>> namedAuthorities{};  // in the request
  std::string clientSignatureAlgorithms{};  // "": the library's default
  // After the request head, ask for renegotiation (TLS 1.2), then answer.
  bool renegotiate = false;
};

class HandshakeServer {
 public:
  explicit HandshakeServer(HandshakeServerOptions options);
  ~HandshakeServer();
  HandshakeServer(const HandshakeServer&) = delete;
  HandshakeServer& operator=(const HandshakeServer&) = delete;

  // "https://<host>:<port>/"
  std::string Url(const std::string& host) const;

  // Waits until `count` connections have ended (a minute at most, so a
  // fault cannot hang the run) and gives what each saw, in order.
  std::vector<Connection> WaitFor(std::size_t count);

 private:
  void serve();
  void serveOne(int fd, Connection& record);

  HandshakeServerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
  int current_ = -1;  // the socket being served; under mutex_
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tls_testing
