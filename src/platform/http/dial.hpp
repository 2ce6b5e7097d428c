// Opening a new connection: resolve, connect (both address families raced),
// keep-alive probes, and the TLS handshake for https. Internal to the
// transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/conn.hpp"
#include "platform/http/lookup.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

// Wait before the second address family joins the race, unless the first
// has failed by then.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};
// Idle time before the first keep-alive probe, and between probes.
inline constexpr int kKeepAliveSeconds = 15;

// Calls off a dial whose connection is no longer wanted: the dial stops at
// its next step, and a TLS handshake under way fails at once, sparing the
// rest of its work. Used only on the dial's executor.
struct DialCancel {
  void Request();
  bool requested = false;
  std::weak_ptr<Conn> handshaking;  // set while the handshake runs
  bool connected = false;           // set once TCP is up: a later failure is the handshake's
};

struct DialSettings {
  // Resolving and connecting; 0: no limit, negative: fails at once.
  std::chrono::nanoseconds dialTimeout{0};
  // The TLS handshake; 0: no limit, negative: fails at once.
  std::chrono::nanoseconds tlsHandshakeTimeout{0};
  // Required for https.
  std::shared_ptr<boost::asio::ssl::context> tls;
  bool verify = true;
  // Name lookups; null: Resolver::System().
  std::shared_ptr<Resolver> resolver;
  // Null: the dial runs to its end.
  std::shared_ptr<DialCancel> cancel;
};

// Connects to one of `endpoints` (at least one) by `deadline`: the
// addresses of the family listed first, one after another, joined by those
// of the other family after kFallbackDelay or as soon as the first family
// has failed; the first connection made wins. Must run on `executor`.
boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::socket>> ConnectFirst(
    const Executor& executor, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
    Deadline deadline);

// Must run on `executor`, which the new connection keeps. Errors:
// "dial tcp <addr>: connect: <reason>", "dial tcp <addr>: i/o timeout",
// "dial tcp <addr>: operation was canceled" (called off),
// "dial tcp: lookup <host>: <reason>" (the reason "i/o timeout" when the
// dial time limit ends the wait for it), "net/http: TLS handshake timeout",
// and the handshake failures of platform::tls.
boost::asio::awaitable<errors::Result<std::shared_ptr<Conn>>> Dial(Executor executor,
                                                                   Endpoint endpoint,
                                                                   DialSettings settings);

}  // namespace platform::http
