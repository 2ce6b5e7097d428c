// A mutex for state that every I/O thread touches briefly on every request
// (the idle connections): a thread that finds it held spins a little before
// it sleeps. A plain mutex puts the waiter to sleep at once, and then both
// the sleep and the wake-up are system calls, for a hold of a few dozen
// nanoseconds.
#pragma once

#include <mutex>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace platform::runtime {

#if defined(__GLIBC__)

class SpinMutex {
 public:
  SpinMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~SpinMutex() { pthread_mutex_destroy(&mutex_); }
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

#else

// Elsewhere the system's mutex decides for itself.
using SpinMutex = std::mutex;

#endif

}  // namespace platform::runtime
