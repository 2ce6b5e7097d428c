// The shared I/O runtime: its threads, and the bridges into it.
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::runtime {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, PoolThreadsLeaveSignalsToOthers) {
  EXPECT_GE(ThreadCount(), 1u);
  // pthread_sigmask reports on the thread that calls it, so the query sits in a coroutine for
  // RunSync to run in the pool. With a null new set it only reads the mask.
  const bool blocked = RunSync([]() -> asio::awaitable<bool> {
    sigset_t mask;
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
                 // Never reached, but it makes the lambda a coroutine. Without it the throw would
                 // leave the lambda call itself, and RunSync would have nothing to rethrow.
                 co_return;
               }()),
               std::runtime_error);
}

TEST(RuntimeTest, RunOnMovesWorkOntoTheGivenExecutor) {
  auto strand = asio::make_strand(IoContext());
  const bool onStrand = RunSync([&]() -> asio::awaitable<bool> {
    co_return co_await RunOn(strand, [&]() -> asio::awaitable<bool> {
      co_return strand.running_in_this_thread();
    }());
  }());
  EXPECT_TRUE(onStrand);
}

TEST(RuntimeTest, RunOnTheCallersOwnStrandRunsInPlace) {
  auto strand = asio::make_strand(IoContext());
  std::vector<std::string> order;
  auto task = [&]() -> asio::awaitable<void> {
    order.push_back("task");
    co_return;
  };
  auto caller = [&]() -> asio::awaitable<void> {
    // This handler must wait while the caller holds the strand. Had RunOn queued the task as well,
    // "task" would come second in the order.
    asio::post(strand, [&] { order.push_back("queued before"); });
    auto inner = RunOn(strand, task());
    co_await std::move(inner);
    // Passes through the strand once more, behind the handler queued above, so that the handler
    // has written to the vector before RunSync returns and the order is compared.
    co_await asio::post(strand, asio::use_awaitable);
  };
  RunSync(RunOn(strand, caller()));
  EXPECT_EQ(order, (std::vector<std::string>{"task", "queued before"}));
}

}  // namespace
}  // namespace platform::runtime
