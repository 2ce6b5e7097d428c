#include "platform/runtime/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace platform::runtime {
namespace {

// The io_context whose thread this is; null outside the runtime.
thread_local boost::asio::io_context* current = nullptr;

void serve(boost::asio::io_context* context) {
  current = context;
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
// shares its host with the tools it serves.
std::size_t threadCount() {
  if (const char* configured = std::getenv("SLP_IO_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(configured, &end, 10);
    if (end != configured && *end == '\0' && n >= 1 && n <= kMaxThreads) return n;
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Contexts {
  std::vector<boost::asio::io_context*> all;
  // One each, kept forever, like the contexts: run() must never run out of
  // work.
  std::vector<WorkGuard*> guards;
};

Contexts* start() {
  const std::size_t n = threadCount();
  auto* contexts = new Contexts;
  // Threads inherit the mask of their creator.
  sigset_t every;
  sigset_t previous;
  sigfillset(&every);
  pthread_sigmask(SIG_BLOCK, &every, &previous);
  for (std::size_t i = 0; i < n; ++i) {
    // One thread each: the scheduler wakes no other thread and takes its
    // lock only against posts from other threads.
    auto* context = new boost::asio::io_context(1);
    contexts->guards.push_back(new WorkGuard(context->get_executor()));
    // A timer makes the context's reactor, and with it the descriptors it
    // keeps, now: made by the first connection to land there, they would
    // fail with it when descriptors run out, and throw.
    boost::asio::steady_timer{*context};
    contexts->all.push_back(context);
    std::thread(serve, context).detach();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return contexts;
}

Contexts& contexts() {
  static Contexts* const made = start();
  return *made;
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

boost::asio::io_context& IoContext() { return *contexts().all.front(); }

boost::asio::io_context& IoContextAt(std::size_t n) {
  const auto& all = contexts().all;
  return *all[n % all.size()];
}

boost::asio::io_context& CurrentIoContext() { return current ? *current : IoContext(); }

std::size_t ThreadCount() { return contexts().all.size(); }

}  // namespace platform::runtime
