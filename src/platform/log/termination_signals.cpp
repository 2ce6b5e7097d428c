// FlushOnTerminationSignals, apart from log.cpp since few programs want it.
#include <pthread.h>
#include <signal.h>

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

// Handling the signal on a thread of its own (rather than in a handler) lets
// Flush take the lock and do ordinary I/O.
[[noreturn]] void waitForTermination() {
  const sigset_t set = terminationSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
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

}  // namespace platform::log
