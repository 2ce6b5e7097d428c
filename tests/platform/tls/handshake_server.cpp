/*
 * Runs a TLS server on a loopback port and records what its clients did, one Connection each. The
 * constructor sets up the context and listener and starts the thread of serve(), which takes one
 * connection at a time, hands it to serveOne() and publishes the finished record under mutex_,
 * waking WaitFor(). Meanwhile two OpenSSL callbacks reach that record through the SSL's app data
 * and fill in the ClientHello and the alerts. The destructor sets stopping_, shuts down the
 * sockets to end blocking calls and joins the thread before freeing what it uses.
 */
#include "handshake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <stdexcept>

namespace tls_testing {

namespace {

// Sockets that children do not inherit.
#if defined(__linux__)

int newListener() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int acceptOne(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

#else

// macOS has neither SOCK_CLOEXEC nor accept4; the tests that use this
// server start no children meanwhile.
int closeOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int newListener() { return closeOnExec(::socket(AF_INET, SOCK_STREAM, 0)); }

int acceptOne(int listener) { return closeOnExec(::accept(listener, nullptr, nullptr)); }

#endif

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The reason of the oldest queued OpenSSL error, and the queue emptied.
std::string lastError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : fallback;
}

Connection& recordOf(SSL* ssl) { return *static_cast<Connection*>(SSL_get_app_data(ssl)); }

int takeHelloApart(SSL* ssl, int*, void*) {
  Connection& c = recordOf(ssl);
  // watchMessages has already counted this hello when the callback runs, so the first one arrives
  // with a count of 1.
  if (c.clientHellos > 1) return SSL_CLIENT_HELLO_SUCCESS;  // keep the first
  ClientHello& h = c.hello;
  h = ClientHello{};
  h.legacyVersion = SSL_client_hello_get0_legacy_version(ssl);
  const unsigned char* data = nullptr;
  std::size_t len = SSL_client_hello_get0_ciphers(ssl, &data);
  for (std::size_t i = 0; i + 1 < len; i += 2) h.cipherSuites.push_back(be16(data + i));
  int* types = nullptr;
  std::size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
    h.extensions.assign(types, types + count);
    OPENSSL_free(types);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) == 1 && len >= 1) {
    // data[0] is the list's length in bytes and the versions start at offset 1: for 04 03 04 03
    // 03, i takes 1 and 3, giving 0x0304 and 0x0303.
    for (std::size_t i = 1; i + 1 < len && i <= data[0]; i += 2) h.supportedVersions.push_back(be16(data + i));
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &len) == 1 && len >= 2) {
    for (std::size_t i = 2; i + 1 < len; i += 2) h.groups.push_back(be16(data + i));
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &data, &len) == 1 && len >= 2) {
    // After the two-byte list length, an entry is group, key length and key. An x25519 key has 32
    // bytes, so i moves by 4 + 32, from 2 to 38; only the group numbers are kept.
    for (std::size_t i = 2; i + 3 < len; i += 4 + be16(data + i + 2)) h.keyShares.push_back(be16(data + i));
  }
  // server_name: list length, then name type 0, name length, name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1 && len >= 5 && data[2] == 0) {
    // The stated name length is capped by the bytes after the five-byte prefix; for localhost len
    // is 14 and both give 9.
    const std::size_t nameLength = std::min<std::size_t>(be16(data + 3), len - 5);
    h.serverName.assign(reinterpret_cast<const char*>(data + 5), nameLength);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

void watchMessages(int writeP, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*) {
  // writeP is 0 for what was received, so the server's own messages are left out. OpenSSL also
  // reports record headers here, which the content types below filter out.
  if (writeP != 0 || len == 0 || SSL_get_app_data(ssl) == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  Connection& c = recordOf(ssl);
  if (contentType == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_CLIENT_HELLO) ++c.clientHellos;
  if (contentType == SSL3_RT_ALERT && len == 2) c.alertsReceived.emplace_back(bytes[0], bytes[1]);
}

// Any client certificate is looked at only by the store below; the result
// of its verification decides.
SSL_CTX* newContext(const HandshakeServerOptions& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("SSL_CTX_new");
  // Once ok is false the later guarded steps are skipped, and the context is freed and the
  // exception thrown in one place at the end.
  bool ok = SSL_CTX_use_certificate(ctx, o.identity.certificate.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, o.identity.key.get()) == 1;
  if (o.legacyVersions) {
    SSL_CTX_set_security_level(ctx, 0);
    ok = ok && SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") == 1;
  }
  if (o.maxVersion != 0) ok = ok && SSL_CTX_set_max_proto_version(ctx, o.maxVersion) == 1;
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // With neither tickets nor a cache no session is resumed, so a connection shows a full
  // handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (o.requestClientCertificate || o.requireClientCertificate) {
    // SSL_VERIFY_PEER alone asks for a certificate but lets a client go on without one; the added
    // flag makes a missing one fail the handshake.
    int mode = SSL_VERIFY_PEER;
    if (o.requireClientCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (o.trustedClientCa) ok = ok && X509_STORE_add_cert(store, o.trustedClientCa.get()) == 1;
    // These names only go into the request sent to the client; whom the server trusts is settled
    // by the store, so the two may differ.
    for (const auto& authority : o.namedAuthorities) ok = ok && SSL_CTX_add_client_CA(ctx, authority.get()) == 1;
    if (!o.clientSignatureAlgorithms.empty())
      ok = ok && SSL_CTX_set1_client_sigalgs_list(ctx, o.clientSignatureAlgorithms.c_str()) == 1;
  }
  SSL_CTX_set_client_hello_cb(ctx, takeHelloApart, nullptr);
  SSL_CTX_set_msg_callback(ctx, watchMessages);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("configuring the test server: " + lastError("unknown error"));
  }
  return ctx;
}

}  // namespace

bool ClientHello::Has(int extension) const {
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

HandshakeServer::HandshakeServer(HandshakeServerOptions options)
    : options_(std::move(options)), ctx_(newContext(options_)) {
  // OpenSSL writes to the socket with write(2): a client that has already
  // gone must fail that write, not end the test run.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = newListener();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The destructor does not run when the constructor throws, so the listener and the context are
    // released here.
    if (listener_ >= 0) ::close(listener_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("test server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HandshakeServer::~HandshakeServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shut down but not closed: blocked reads and writes in serveOne() end, while the descriptor
    // stays reserved until serve() closes it.
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
#if !defined(__linux__)
  // Only Linux ends a blocked accept on shutdown; elsewhere a connection
  // wakes it, and serve() sees stopping_.
  if (const int wake = ::socket(AF_INET, SOCK_STREAM, 0); wake >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(wake);
  }
#endif
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

std::string HandshakeServer::Url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/";
}

std::vector<Connection> HandshakeServer::WaitFor(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Gives up after a minute and returns what there is, so callers have to check the size of the
  // result, which is a copy.
  changed_.wait_for(lock, std::chrono::minutes(1), [&] { return connections_.size() >= count; });
  return connections_;
}

void HandshakeServer::serve() {
  for (;;) {
    const int fd = acceptOne(listener_);
    {
      std::lock_guard lock(mutex_);
      // Testing stopping_ and setting current_ under one lock leaves no gap: either the destructor
      // finds this connection and shuts it down, or serve() sees the stop and closes it.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      current_ = fd;
    }
    // A client that goes quiet must not hold the server for ever.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Connection record;
    serveOne(fd, record);
    std::lock_guard lock(mutex_);
    // Cleared under the same lock as the close, so the destructor cannot shut down a number that
    // has since been given to another descriptor.
    current_ = -1;
    ::close(fd);
    connections_.push_back(std::move(record));
    changed_.notify_all();
  }
}

void HandshakeServer::serveOne(int fd, Connection& record) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_);
  // The callbacks look the record up here, so it must be set before SSL_accept reads the
  // ClientHello.
  SSL_set_app_data(ssl, &record);
  SSL_set_fd(ssl, fd);
  const auto fail = [&](const char* what) {
    // The first failure is kept; a later one does not replace it.
    if (record.error.empty()) record.error = lastError(what);
  };
  if (SSL_accept(ssl) != 1) {
    fail("handshake failed");
  } else {
    record.handshakeDone = true;
    record.peerCertificate = SSL_get0_peer_certificate(ssl) != nullptr;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    record.requestRead = head.find("\r\n\r\n") != std::string::npos;
    if (!record.requestRead) fail("no request");
    if (record.requestRead && options_.renegotiate &&
        (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1))
      fail("asking for renegotiation");
    static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    // sizeof counts the terminating zero, which must not be sent: Content-Length covers only the
    // two bytes of "ok".
    if (record.requestRead && SSL_write(ssl, kAnswer, sizeof kAnswer - 1) <= 0) fail("answering");
    // Whatever the client sends now (an alert, a new ClientHello, its
    // close_notify) is recorded by the callbacks.
    while (record.requestRead && SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    if (options_.renegotiate) fail("after asking for renegotiation");
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace tls_testing
