// What a transport tells about its connections and requests, for counting.
// Calls come from any thread, in the middle of the transport's work: an
// observer counts and returns, it never blocks.
#pragma once

namespace platform::http {

class TransportObserver {
 public:
  enum class Failure { Dial, Tls, Send };

  virtual ~TransportObserver() = default;
  // A new connection, its TLS handshake completed when `tls`.
  virtual void ConnectionOpened(bool tls) = 0;
  // A request goes out, on a connection that served before when `reused`.
  virtual void RequestSent(bool reused) = 0;
  // A round trip failed: its connection could not be dialed, its TLS
  // handshake failed, or the exchange on the connection did.
  virtual void RoundTripFailed(Failure where) = 0;
};

}  // namespace platform::http
