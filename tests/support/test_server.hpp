// An HTTP/1.1 server for tests, on 127.0.0.1 and a port of the system's
// choosing, serving on a thread of its own. Each request is handed to the
// test's handler, which says how to answer: status, fields and body, and
// how to misbehave (answer late or never, stall or reset mid-body, send a
// huge head, close the connection). A head handler may answer a request
// before its body is read. It records what it received and counts accepted
// connections. With TLS options it speaks TLS only.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace test_support {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;
  Fields fields;  // as received, in order; trailer fields come last
  std::string body;  // the first ServerOptions::storedBodyLimit bytes
  std::uint64_t bodySize = 0;
  std::uint32_t bodyCrc = 0;  // CRC-32 of the whole body
  bool chunked = false;
  int connection = 0;  // 1 for the first connection accepted, and so on
  int indexOnConnection = 0;  // 1 for the first request of its connection
  // Answered by the head handler; body* then count what arrived afterwards
  // (nothing when the server closed).
  bool answeredBeforeBody = false;
  std::string serverName;  // TLS server name indication; "" when none

  // First value of `name` (any case), "" when absent.
  std::string Field(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
};

struct Reply {
  enum class Framing { Length, Chunked, UntilClose };

  int status = 200;
  std::string reason;  // empty: the standard text for status
  Fields fields;
  std::string body;
  // Content-Length and Transfer-Encoding are added to match unless fields
  // already name them.
  Framing framing = Framing::Length;
  bool gzip = false;           // compress body; adds Content-Encoding: gzip
  bool close = false;          // "Connection: close" and close afterwards
  bool dropAfter = false;      // close afterwards without saying so
  bool dropWithoutReply = false;  // close at once, answering nothing
  std::chrono::milliseconds delay{0};  // wait before the head
  bool never = false;          // answer nothing, keep the connection open
  bool stallMidBody = false;   // send the head and half the body, then stall
  std::size_t headPadding = 0;  // extra fields of this many bytes in all
  std::string preamble;        // raw bytes before the head ("HTTP/1.1 100 Continue\r\n\r\n")
  // A chunked body of PatternBytes(0, generatedBytes), made as it is sent.
  std::uint64_t generatedBytes = 0;
  // Send the head and half the body in its framing (chunked: as one chunk),
  // wait until the peer has taken it, then reset the connection (RST).
  bool resetMidBody = false;
  bool closeAfterHead = false;  // send the head only, then close (FIN)
  // Send the head and this many bytes of the body in its framing (chunked:
  // as one chunk, when there are any), then close (FIN).
  std::optional<std::size_t> cutAfter;

  // For an answer from the head handler: what becomes of the request body
  // that was not read. Close: "Connection: close" in the head, then shut
  // the sending side and drop what still arrives until the client closes
  // (at most 2 s), so the answer is not lost to a reset. Discard: read the
  // body to its end, drop it, and keep the connection.
  enum class Unread { Close, Discard };
  Unread unread = Unread::Close;
};

using Handler = std::function<Reply(const ReceivedRequest&)>;
// Sees each request as soon as its head has arrived (no body, and no
// trailer fields, yet). A reply is sent at once, instead of "100 Continue"
// to a client that waits for it; nothing lets the request go on to its
// body and the Handler.
using HeadHandler = std::function<std::optional<Reply>(const ReceivedRequest&)>;

struct ServerTls {
  Identity identity;  // certificate and key presented
  // When set, clients must present a certificate issued by this CA.
  std::shared_ptr<X509> clientCa;
  // Wait this long after accepting before the handshake begins.
  std::chrono::milliseconds handshakeDelay{0};
};

struct ServerOptions {
  std::optional<ServerTls> tls;
  // The address listened on ("::1" for IPv6 loopback).
  std::string address = "127.0.0.1";
  std::size_t storedBodyLimit = 1 << 20;
  // The port listened on; 0 lets the system choose. A server stopped and
  // made again with its old port plays a registry that restarts.
  std::uint16_t port = 0;
  // Send "100 Continue" before reading the body of a request that asks for
  // it ("Expect: 100-continue"), as servers do.
  bool answerContinue = true;
  // See TestServer::SetRequestsPerConnection.
  int requestsPerConnection = 0;
};

// Options of a TLS server presenting `identity`.
ServerOptions TlsOptions(Identity identity, std::shared_ptr<X509> clientCa = nullptr,
                         std::chrono::milliseconds handshakeDelay = std::chrono::milliseconds(0));

class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {});
  // Closes every connection and stops.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  struct State;  // the implementation's, shared with its I/O thread

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port><path>" ("https" with TLS), with the address
  // listened on ("http://[::1]:<port><path>").
  std::string Url(std::string_view path = "/") const;
  // The same with another host name for 127.0.0.1, e.g. "localhost".
  std::string UrlFor(std::string_view host, std::string_view path = "/") const;

  int Accepted() const;
  // Connections the server has shut (its side), whoever asked for it.
  int Closed() const;
  std::vector<ReceivedRequest> Received() const;
  std::size_t RequestCount() const;
  // Handshakes that failed and that succeeded (TLS only).
  int FailedHandshakes() const;
  int Handshakes() const;

  void SetHandler(Handler handler);
  // Nothing (the default) reads every body before the Handler answers.
  void SetHeadHandler(HeadHandler handler);
  // A connection answers at most `n` requests (0: no limit). When the head
  // of one more arrives, the server closes the connection without answering:
  // a pooled connection closed just as the client reuses it, every time.
  // Applies to connections already open too.
  void SetRequestsPerConnection(int n);
  // Closes every open connection, idle ones included.
  void CloseConnections();

 private:
  std::shared_ptr<State> state_;
};

// Deterministic bytes for large bodies: byte i of an endless stream.
std::string PatternBytes(std::uint64_t offset, std::size_t count);
std::uint32_t Crc32(std::string_view data, std::uint32_t crc = 0);
std::string Gzip(std::string_view data);

// SHA-256 of the bytes fed to it, piece by piece; Hex() ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  std::string Hex();

 private:
  EVP_MD_CTX* ctx_;
};
std::string Sha256Hex(std::string_view bytes);

}  // namespace test_support
