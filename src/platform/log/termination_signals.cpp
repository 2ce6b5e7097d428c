// FlushOnTerminationSignals, apart from log.cpp since few programs want it.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "platform/log/log.hpp"
#include "platform/log/thread.hpp"

namespace platform::log {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex stopMutex;
std::function<bool(const SignalWait&)> stopInOrder;  // guarded by stopMutex

#if defined(__APPLE__)
// macOS has no sigtimedwait: the pending set is polled instead.
bool signalBefore(const sigset_t& set, std::chrono::steady_clock::time_point until) {
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    for (int sig : {SIGINT, SIGTERM}) {
      if (sigismember(&pending, sig)) {
        int taken = 0;
        sigwait(&set, &taken);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(10000);
  }
}
#else
bool signalBefore(const sigset_t& set, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    if (sigtimedwait(&set, nullptr, &wait) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}
#endif

// Handling the signal on a thread of its own (rather than in a handler) lets
// Flush take the lock and do ordinary I/O, and a stop in order run.
[[noreturn]] void waitForTermination() {
  const sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::function<bool(const SignalWait&)> stop;
  {
    std::lock_guard lock(stopMutex);
    stop = stopInOrder;
  }
  if (stop && stop([&set](std::chrono::steady_clock::time_point until) {
        return signalBefore(set, until);
      })) {
    Flush();
    // Nothing else is left to end: the threads and the objects they use
    // stay as they are, as they would on a signal.
    _exit(0);
  }
  Flush();
  // Die by the very signal, so that the parent sees 128+signal.
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  // raise returns only if the default action did not end the process.
  for (;;) pause();
}

}  // namespace

void FlushOnTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    StartQuietThread(waitForTermination);
  });
}

void SetTerminationStop(std::function<bool(const SignalWait& anotherSignal)> stop) {
  std::lock_guard lock(stopMutex);
  stopInOrder = std::move(stop);
}

}  // namespace platform::log
