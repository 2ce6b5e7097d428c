#include "platform/http_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/fmt/fmt.hpp"
#include "platform/http_server/conn.hpp"
#include "platform/http_server/diag.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http_server {
namespace asio = boost::asio;
using asio::ip::tcp;

struct Server::State {
  explicit State(Executor executor) : acceptor(executor), trimTimer(executor) {}
  asio::basic_socket_acceptor<tcp, Executor> acceptor;
  std::string address;  // "127.0.0.1:8080", for the diagnostics
  int port = 0;
  std::atomic<int> connections = 0;  // being served now
  connSet conns;
  // On the acceptor's executor: connections taken so far, which picks the I/O
  // thread of the next. Counted only when one is taken, so that the attempt
  // that ends a batch of waiting ones skips no thread.
  std::size_t accepted = 0;
  // On the acceptor's executor: a release of free memory is due.
  asio::steady_timer trimTimer;
  bool trimPending = false;
  std::shared_ptr<Observer> observer;  // set before serving, then only read
};

namespace {

// How long the server must have had no connection before the memory of the
// busy moment before goes back to the system: a tool that connects anew for
// every request does not pay for it each time.
constexpr auto kTrimAfterIdle = std::chrono::seconds(1);

// On the acceptor's executor.
void releaseMemoryWhenIdle(const std::shared_ptr<Server::State>& state) {
  if (state->trimPending) return;
  state->trimPending = true;
  state->trimTimer.expires_after(kTrimAfterIdle);
  state->trimTimer.async_wait([state](const boost::system::error_code&) {
    state->trimPending = false;
    if (state->connections == 0) runtime::ReleaseFreeMemory();
  });
}

// Counts a served connection in while it lives: the connection holds it
// until its state goes.
struct connectionCount {
  explicit connectionCount(std::shared_ptr<Server::State> s) : state(std::move(s)) { ++state->connections; }
  ~connectionCount() {
    if (--state->connections == 0) {
      asio::post(state->acceptor.get_executor(), [s = state] { releaseMemoryWhenIdle(s); });
    }
  }
  connectionCount(const connectionCount&) = delete;
  connectionCount& operator=(const connectionCount&) = delete;
  std::shared_ptr<Server::State> state;
};

// Errors after which accepting can never succeed again.
bool permanent(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
         ec == asio::error::operation_aborted;
}

// At most this many connections are taken at once, so that a flood of
// them does not hold up the work of those being served.
constexpr int kAcceptBatch = 64;

// Takes the connections that are already waiting, without waiting for
// more. A tool that opens many at once (parallel downloads, a load test)
// would otherwise have them taken one per turn of the I/O loop, each turn
// behind the work of every busy connection, and its last connections'
// first requests would wait a multiple of the others'. An error ends the
// batch; the next asynchronous accept meets it again and deals with it.
void acceptWaiting(const std::shared_ptr<Server::State>& state,
                   const std::shared_ptr<const Handler>& handler) {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    Socket socket(runtime::IoContextAt(state->accepted).get_executor());
    boost::system::error_code ec;
    state->acceptor.accept(socket, ec);
    if (ec) return;
    ++state->accepted;
    ServeConn(std::move(socket), handler, std::make_shared<connectionCount>(state), &state->conns,
              state->observer.get());
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> state,
                                 std::shared_ptr<const Handler> handler) {
  asio::steady_timer pause(state->acceptor.get_executor());
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Each connection goes to the next I/O thread, which serves it whole.
    auto [ec, socket] = co_await state->acceptor.async_accept(
        runtime::IoContextAt(state->accepted).get_executor(), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ++state->accepted;
      delay = std::chrono::milliseconds(0);
      ServeConn(std::move(socket), handler, std::make_shared<connectionCount>(state), &state->conns,
                state->observer.get());
      acceptWaiting(state, handler);
      continue;
    }
    if (!state->acceptor.is_open() || permanent(ec)) co_return;
    // Out of descriptors or memory, most likely: it passes when
    // connections close, so wait and try again rather than spin.
    delay = NextAcceptDelay(delay);
    WriteDiagnostic("http: Accept error: accept tcp " + state->address + ": " + errorText(ec) +
                    "; retrying in " + FormatDelay(delay));
    pause.expires_after(delay);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, std::int64_t port) {
  const std::string where = fmt::Sprintf("%s:%d", address, port);
  if (port < 0 || port > 65535) return fmt::Errorf("listen tcp %s: address %d: invalid port", where, port);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fmt::Errorf("listen tcp %s: address %s: invalid IP address", where, address);
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));

  auto state = std::make_shared<State>(runtime::IoContext().get_executor());
  auto& acceptor = state->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return fmt::Errorf("listen tcp %s: socket: %s", where, errorText(ec));
  // A restarted proxy can take its port back while old connections wait
  // out TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fmt::Errorf("listen tcp %s: bind: %s", where, errorText(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return fmt::Errorf("listen tcp %s: listen: %s", where, errorText(ec));
  // Connections already waiting are taken without blocking (acceptWaiting).
  if (acceptor.non_blocking(true, ec); ec)
    return fmt::Errorf("listen tcp %s: set nonblock: %s", where, errorText(ec));
  // Without the bound port nobody could be told where to connect.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fmt::Errorf("listen tcp %s: getsockname: %s", where, errorText(ec));
  state->port = local.port();
  state->address = fmt::Sprintf("%s:%d", address, state->port);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

int Server::Port() const { return state_->port; }

int Server::Connections() const { return state_->connections.load(); }

namespace {

// The requests a drain found under way, counted on the connections' threads.
struct drainTally {
  std::mutex mutex;
  std::condition_variable done;
  bool listed = false;
  std::size_t unvisited = 0;
  std::size_t busy = 0;

  void visited(bool wasBusy) {
    std::lock_guard lock(mutex);
    busy += wasBusy ? 1 : 0;
    if (--unvisited == 0) done.notify_all();
  }
};

// How long Drain waits for the I/O threads to have looked at every
// connection: they answer at once unless one is stuck in a bug.
constexpr auto kDrainVisitLimit = std::chrono::seconds(5);

}  // namespace

std::size_t Server::Drain() {
  auto tally = std::make_shared<drainTally>();
  state_->conns.draining = true;
  // On the acceptor's executor, which puts every accepted connection in the
  // set: once the listener is closed there, the set is complete.
  asio::post(state_->acceptor.get_executor(), [state = state_, tally] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    std::vector<std::shared_ptr<connState>> open;
    {
      std::lock_guard lock(state->conns.mutex);
      for (connState* c : state->conns.open) {
        // A connection whose last owner is gone is ending already.
        if (auto held = c->weak_from_this().lock()) open.push_back(std::move(held));
      }
    }
    {
      std::lock_guard lock(tally->mutex);
      tally->listed = true;
      tally->unvisited = open.size();
    }
    tally->done.notify_all();
    for (auto& conn : open) {
      const auto executor = conn->socket.get_executor();
      asio::post(executor, [conn = std::move(conn), tally] {
        // An idle read that has not completed yet is cancelled; one whose
        // bytes have come starts a request that sees the drain.
        const bool busy = !conn->idle;
        if (!busy) {
          boost::system::error_code ignoredToo;
          conn->socket.cancel(ignoredToo);
        }
        tally->visited(busy);
      });
    }
  });
  std::unique_lock lock(tally->mutex);
  tally->done.wait_for(lock, kDrainVisitLimit, [&] { return tally->listed && tally->unvisited == 0; });
  return tally->busy;
}
void Server::Observe(std::shared_ptr<Observer> observer) { state_->observer = std::move(observer); }

void Server::Serve(Handler handler) {
  asio::co_spawn(state_->acceptor.get_executor(),
                 acceptLoop(state_, std::make_shared<const Handler>(std::move(handler))),
                 runtime::RethrowOnError{});
}

}  // namespace platform::http_server
