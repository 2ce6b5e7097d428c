// The HTTP/1.1 transport: a pool of persistent connections per scheme, host
// and port, the dialer and TLS. One transport is shared by many coroutines
// on many threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/errors/errors.hpp"
#include "platform/http/deadline.hpp"
#include "platform/http/observer.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/tls/client_settings.hpp"

namespace platform::http {

struct TransportOptions {
  // Resolving and connecting one connection; 0: no limit of our own,
  // negative: every attempt fails at once with a time-out.
  std::chrono::nanoseconds dialTimeout{0};
  // The TLS handshake of one connection; 0: no limit, negative: fails at once.
  std::chrono::nanoseconds tlsHandshakeTimeout{0};
  // Idle connections kept per scheme, host and port; 0: 2, negative: none.
  std::int64_t maxIdleConnsPerHost = 0;
  // Used for "https" URLs only.
  tls::ClientSettings tls;
  // Told of connections, requests and failures; null: nobody.
  std::shared_ptr<TransportObserver> observer;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and gives the response once its head has arrived;
  // follows no redirects. The caller keeps `request` alive until the call
  // completes, then reads and closes the response body. The request body is
  // closed by the transport. Adds "Accept-Encoding: gzip" on the wire when
  // the request names neither Accept-Encoding nor Range and is not HEAD, and
  // then inflates a gzip answer. A request that failed on a reused
  // connection before any answer arrived is sent once more on a new one
  // when its body allows. Errors carry the cause only ("dial tcp ...").
  boost::asio::awaitable<errors::Result<Response>> RoundTrip(Request& request);

  // As above, under a client's overall limit: when `deadline` passes, the
  // call fails with "context deadline exceeded (Client.Timeout exceeded
  // while awaiting headers)", and after the response is handed back its
  // connection is shut, failing body reads with a text that names
  // "Client.Timeout exceeded".
  boost::asio::awaitable<errors::Result<Response>> RoundTrip(Request& request, Deadline deadline);

  // Closes the connections that sit idle now; those in use stay.
  void CloseIdleConnections();

  // How many connections sit idle now, all hosts together.
  std::size_t IdleConnectionCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
