#include "platform/http/lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/fmt/ascii.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace asio = boost::asio;
using asio::ip::tcp;

struct Resolver::State {
  // One caller waiting for an answer, on its own executor. The lookup thread
  // holds it too, so an answer that comes after the caller has given up
  // lands here and goes with it.
  struct Waiter {
    explicit Waiter(const Executor& s) : executor(s), wake(s) {}
    Executor executor;
    asio::steady_timer wake;
    std::optional<errors::Result<Addresses>> answer;
  };

  explicit State(LookupFunction f) : lookup(std::move(f)) {}

  // Hands the answer for `host` to everyone waiting for it; the next
  // caller starts a fresh lookup.
  void deliver(const std::string& host, const errors::Result<Addresses>& answer) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex);
      auto it = flights.find(host);
      waiters = std::move(it->second);
      flights.erase(it);
    }
    for (auto& waiter : waiters) {
      asio::post(waiter->executor, [waiter, answer] {
        waiter->answer = answer;
        waiter->wake.cancel();
      });
    }
  }

  const LookupFunction lookup;
  std::mutex mutex;  // guards flights
  // The hosts being looked up now, with the callers waiting for each.
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> flights;
};

namespace {

void startLookup(const std::shared_ptr<Resolver::State>& state, const std::string& host) {
  try {
    std::thread([state, host] { state->deliver(host, state->lookup(host)); }).detach();
  } catch (const std::system_error& e) {
    state->deliver(host, errors::New(fmt::LowerAscii(e.code().message())));
  }
}

}  // namespace

Resolver::Resolver(LookupFunction lookup) : state_(std::make_shared<State>(std::move(lookup))) {}

std::shared_ptr<Resolver> Resolver::System() {
  static const auto system = std::make_shared<Resolver>(SystemLookup);
  return system;
}

asio::awaitable<errors::Result<Addresses>> Resolver::Resolve(const Executor& executor,
                                                             std::string host, Deadline deadline) {
  auto waiter = std::make_shared<State::Waiter>(executor);
  bool first = false;
  {
    std::lock_guard lock(state_->mutex);
    auto [flight, inserted] = state_->flights.try_emplace(host);
    flight->second.push_back(waiter);
    first = inserted;
  }
  if (first) startLookup(state_, host);
  // The answer arrives on this executor, so it cannot slip in between the
  // check and the wait.
  while (!waiter->answer) {
    waiter->wake.expires_at(deadline);
    auto [ec] = co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
  }
  if (!waiter->answer) co_return fmt::Errorf("dial tcp: lookup %s: i/o timeout", host);
  const auto& answer = *waiter->answer;
  if (!answer) co_return fmt::Errorf("dial tcp: lookup %s: %s", host, answer.Err());
  if (answer->empty()) co_return fmt::Errorf("dial tcp: lookup %s: no such host", host);
  co_return *answer;
}

errors::Result<Addresses> SystemLookup(const std::string& host) {
  // The synchronous call runs getaddrinfo on this thread; the resolver
  // object only lends Asio's hints and error codes.
  tcp::resolver resolver(runtime::IoContext());
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, "", ec);
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
    return errors::New("no such host");
  if (ec) return errors::New(fmt::LowerAscii(ec.message()));
  Addresses found;
  for (const auto& entry : results) found.push_back(entry.endpoint().address());
  return found;
}

}  // namespace platform::http
