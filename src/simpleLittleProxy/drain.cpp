/*
 * Installs a termination handler that drains the proxy's server and reports whether it finished.
 * The handler marks the process as draining, tells the service manager, has the server drain, then
 * polls the connection count until it is zero, the limit passes or another signal comes.
 */
#include "simpleLittleProxy/drain.hpp"

#include <algorithm>
#include <string>

#include "metrics/health.hpp"
#include "platform/log/log.hpp"
#include "platform/service/notify.hpp"
#include "simpleLittleProxy/embed.hpp"
#include "utils/flag/convert.hpp"

namespace simpleLittleProxy {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;

namespace {

// How often the drain looks whether connections are left.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

std::string since(Clock::time_point start) {
  return flag::FormatDuration(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
}

bool drain(platform::http_server::Server& server, std::chrono::nanoseconds limit,
           const log::SignalWait& anotherSignal) {
  // Taken before the notification and the server's Drain, so their time counts against the limit
  // too.
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(limit);
  metrics::SetDraining();
  // A failed notification is only logged; the drain goes on without it.
  if (auto err = platform::service::NotifyServiceManager("STOPPING=1"))
    log::Errorf("failed notifying the service manager: %s", err);
  const std::size_t inFlight = server.Drain();
  log::Infof("Stopping: %d requests in flight; new connections are refused; waiting at most %s",
             inFlight, flag::FormatDuration(limit));
  // The count is looked at before the deadline, so a server with no connections left finishes as a
  // success even when the limit has just passed.
  while (server.Connections() > 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      log::Infof("Stopped after %s: the drain limit passed with %d connections open", since(start),
                 server.Connections());
      return false;
    }
    // Waits for a signal and paces the poll at once. The wait ends at the deadline if that is
    // nearer: with 5 ms left it lasts 5 ms, not 20.
    if (anotherSignal(std::min(deadline, now + kDrainPoll))) {
      log::Infof("Stopped after %s: a second signal came with %d connections open", since(start),
                 server.Connections());
      return false;
    }
  }
  log::Infof("Stopped after %s: every request finished", since(start));
  return true;
}

}  // namespace

void DrainOnTerminationSignals(std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return;
  log::SetTerminationStop([limit](const log::SignalWait& anotherSignal) {
    // Looked up when the signal comes, not at installation, so this function may be called before
    // the proxy serves.
    platform::http_server::Server* const server = ProxyServer();
    return server != nullptr && drain(*server, limit, anotherSignal);
  });
}

}  // namespace simpleLittleProxy
