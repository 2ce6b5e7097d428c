// The shared I/O runtime: its threads, and the bridges into it.
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/strand.hpp>
#include <csignal>
#include <stdexcept>

namespace platform::runtime {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, PoolThreadsLeaveSignalsToOthers) {
  EXPECT_GE(ThreadCount(), 2u);
  const bool blocked = RunSync([]() -> asio::awaitable<bool> {
    sigset_t mask;
    // With a null set the call changes nothing and only reports the mask, here that of the thread
    // running the coroutine.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    co_return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
        sigismember(&mask, SIGHUP) == 1;
  }());
  EXPECT_TRUE(blocked);
  // The caller's own mask is left as it was.
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGTERM), 0);
}

TEST(RuntimeTest, RunSyncGivesValuesAndRethrows) {
  EXPECT_EQ(RunSync([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(RunSync([]() -> asio::awaitable<void> {
                 throw std::runtime_error("bug");
                 // Never reached, but it makes the lambda a coroutine: without it the throw would
                 // happen while the argument is evaluated, before RunSync is entered, and the test
                 // would show nothing about rethrowing.
                 co_return;
               }()),
               std::runtime_error);
}

TEST(RuntimeTest, RunOnMovesWorkOntoTheGivenExecutor) {
  auto strand = asio::make_strand(IoContext());
  const bool onStrand = RunSync([&]() -> asio::awaitable<bool> {
    // The inner body starts only when it is awaited, not when the lambda is called, so its strand
    // check reports where RunOn put it.
    co_return co_await RunOn(strand, [&]() -> asio::awaitable<bool> {
      co_return strand.running_in_this_thread();
    }());
  }());
  EXPECT_TRUE(onStrand);
}

}  // namespace
}  // namespace platform::runtime
