#include "platform/log/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform::log {

void StartQuietThread(std::function<void()> body) {
  // A new thread inherits its creator's mask: block all for the creation only.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace platform::log
