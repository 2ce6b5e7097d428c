#include "platform/http/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <optional>
#include <vector>

#include "platform/fmt/ascii.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/net/endpoint_text.hpp"
#include "platform/net/keep_alive.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tls/client_context.hpp"

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as values instead of being thrown; the timer waits below rely on it, as a
// cancelled wait is a normal wake-up.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

errors::Error timeoutError(const std::string& address) {
  return fmt::Errorf("dial tcp %s: i/o timeout", address);
}

// The state shared by the dialer and its racers, all on one executor.
struct Race {
  explicit Race(const Executor& s) : executor(s), wake(s), fallbackGate(s) {}
  Executor executor;
  asio::steady_timer wake;          // the dialer sleeps here; racers cancel it
  asio::steady_timer fallbackGate;  // holds the second family back
  std::list<tcp::socket> attempts;  // sockets connecting now
  std::optional<tcp::socket> winner;
  errors::Error firstError;
  int running = 0;
  bool primaryDone = false;
  bool over = false;
};

asio::awaitable<void> racer(std::shared_ptr<Race> race, std::vector<tcp::endpoint> endpoints,
                            bool fallback) {
  if (fallback && !race->primaryDone) {
    race->fallbackGate.expires_after(kFallbackDelay);
    co_await race->fallbackGate.async_wait(kToken);
  }
  for (const auto& endpoint : endpoints) {
    if (race->over) break;
    auto it = race->attempts.emplace(race->attempts.end(), race->executor);
    auto [ec] = co_await it->async_connect(endpoint, kToken);
    if (!ec && !race->over) {
      race->winner.emplace(std::move(*it));
      race->over = true;
    } else if (ec && !race->firstError && !race->over) {
      race->firstError = fmt::Errorf("dial tcp %s: connect: %s", net::EndpointText(endpoint), fmt::LowerAscii(ec.message()));
    }
    race->attempts.erase(it);
  }
  if (!fallback) {
    race->primaryDone = true;
    race->fallbackGate.cancel();
  }
  --race->running;
  race->wake.cancel();
}

void setKeepAlive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  net::SetKeepAliveTimes(socket.native_handle(), kKeepAliveSeconds);
}

asio::awaitable<errors::Result<std::vector<tcp::endpoint>>> resolve(const Executor& executor,
                                                                    const Endpoint& target,
                                                                    const DialSettings& settings,
                                                                    Deadline deadline) {
  std::vector<tcp::endpoint> found;
  error_code ec;
  if (const auto address = asio::ip::make_address(target.host, ec); !ec) {
    found.emplace_back(address, target.port);
    co_return found;
  }
  const auto resolver = settings.resolver ? settings.resolver : Resolver::System();
  auto addresses = co_await resolver->Resolve(executor, target.host, deadline);
  if (!addresses) co_return addresses.Err();
  for (const auto& address : *addresses) found.emplace_back(address, target.port);
  co_return found;
}

errors::Error cancelledError(const std::string& address) {
  return fmt::Errorf("dial tcp %s: operation was canceled", address);
}

bool cancelled(const DialSettings& settings) { return settings.cancel && settings.cancel->requested; }

}  // namespace

// The flag stops the dial at its next check. Closing the connection makes a running handshake
// fail, and Dial then reports the cancellation rather than that failure.
void DialCancel::Request() {
  requested = true;
  if (auto conn = handshaking.lock()) conn->Close();
}

asio::awaitable<errors::Result<tcp::socket>> ConnectFirst(
    const Executor& executor, const std::vector<tcp::endpoint>& endpoints, Deadline deadline) {
  std::vector<tcp::endpoint> primaries;
  std::vector<tcp::endpoint> fallbacks;
  const auto family = endpoints.front().protocol();
  for (const auto& e : endpoints) (e.protocol() == family ? primaries : fallbacks).push_back(e);

  auto race = std::make_shared<Race>(executor);
  race->running = fallbacks.empty() ? 1 : 2;
  asio::co_spawn(executor, racer(race, primaries, false), runtime::RethrowOnError{});
  if (!fallbacks.empty())
    asio::co_spawn(executor, racer(race, fallbacks, true), runtime::RethrowOnError{});
  bool timedOut = false;
  while (!race->winner && race->running > 0) {
    race->wake.expires_at(deadline);
    auto [ec] = co_await race->wake.async_wait(kToken);
    if (!ec) {
      timedOut = true;
      break;
    }
  }
  race->over = true;
  race->fallbackGate.cancel();
  for (auto& attempt : race->attempts) {
    error_code ignored;
    attempt.close(ignored);
  }
  if (race->winner) co_return std::move(*race->winner);
  if (timedOut || !race->firstError) co_return timeoutError(net::EndpointText(primaries.front()));
  co_return race->firstError;
}

asio::awaitable<errors::Result<std::shared_ptr<Conn>>> Dial(Executor executor, Endpoint endpoint,
                                                            DialSettings settings) {
  using std::chrono::steady_clock;
  if (settings.dialTimeout < std::chrono::nanoseconds::zero()) co_return timeoutError(endpoint.hostPort);
  const Deadline deadline = DeadlineAfter(settings.dialTimeout);

  auto endpoints = co_await resolve(executor, endpoint, settings, deadline);
  if (!endpoints) co_return endpoints.Err();
  if (steady_clock::now() >= deadline) co_return timeoutError(net::EndpointText(endpoints->front()));
  auto socket = co_await ConnectFirst(executor, *endpoints, deadline);
  if (!socket) co_return socket.Err();
  setKeepAlive(*socket);
  if (settings.cancel) settings.cancel->connected = true;

  if (!endpoint.tls) co_return std::make_shared<Conn>(executor, std::move(*socket), endpoint.Key());
  if (cancelled(settings)) co_return cancelledError(endpoint.hostPort);

  if (settings.tlsHandshakeTimeout < std::chrono::nanoseconds::zero())
    co_return errors::New("net/http: TLS handshake timeout");
  auto stream = Conn::TlsStream::New(std::move(*socket), settings.tls->native_handle());
  if (!stream) co_return stream.Err();
  if (auto err =
          tls::PrepareClientConnection((*stream)->native_handle(), endpoint.host, settings.verify))
    co_return err;
  auto conn = std::make_shared<Conn>(executor, std::move(*stream), endpoint.Key());
  conn->SetDeadline(DeadlineAfter(settings.tlsHandshakeTimeout));
  if (settings.cancel) settings.cancel->handshaking = conn;
  auto [ec] = co_await conn->Handshake();
  // From here a late call-off must not touch the connection: it may already
  // serve someone.
  if (settings.cancel) settings.cancel->handshaking.reset();
  const bool timedOut = conn->TimedOut();
  conn->SetDeadline(kNoDeadline);
  if (timedOut) co_return errors::New("net/http: TLS handshake timeout");
  if (cancelled(settings)) {
    conn->Close();
    co_return cancelledError(endpoint.hostPort);
  }
  if (ec) {
    conn->Close();
    co_return errors::New(tls::HandshakeFailureText(ec, conn->ssl()));
  }
  co_return conn;
}

}  // namespace platform::http
