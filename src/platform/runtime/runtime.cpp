#include "platform/runtime/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform::runtime {
namespace {

void serve(boost::asio::io_context* context) {
  try {
    context->run();
  } catch (const std::exception& e) {
    // Only a bug gets here: expected failures travel as values.
    std::fprintf(stderr, "slp: unhandled exception on an I/O thread: %s\n", e.what());
    std::abort();
  }
}

constexpr unsigned long kMaxThreads = 256;

// SLP_IO_THREADS when it names a count; otherwise half the cores: slp
// shares its host with the tools it serves, and on a small host a hand-over
// between threads costs more than a second thread earns (on 2 cores one
// thread proxies small requests for half the CPU time of two).
std::size_t threadCount() {
  if (const char* configured = std::getenv("SLP_IO_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(configured, &end, 10);
    if (end != configured && *end == '\0' && n >= 1 && n <= kMaxThreads) return n;
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

boost::asio::io_context* start() {
  const std::size_t n = threadCount();
  auto* context = new boost::asio::io_context(static_cast<int>(n));
  // Kept forever, like the context: run() must never run out of work.
  static auto* const guard =
      new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
          context->get_executor());
  (void)guard;
  // Threads inherit the mask of their creator.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  for (std::size_t i = 0; i < n; ++i) std::thread(serve, context).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return context;
}

}  // namespace

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#elif defined(__APPLE__)
  // Every malloc zone, as many bytes as it can give back.
  ::malloc_zone_pressure_relief(nullptr, 0);
#endif
}

boost::asio::io_context& IoContext() {
  static boost::asio::io_context* const context = start();
  return *context;
}

std::size_t ThreadCount() { return threadCount(); }

}  // namespace platform::runtime
