/*
 * Exercises AsyncMutex with coroutines spawned on the shared IoContext(), while the test thread
 * blocks on a future until they report. One test lets many coroutines contend and records how many
 * were inside at once; the other abandons waits by racing Lock() against timers. The spawned
 * lambdas capture the test's locals by reference, so the future has to be waited on before the
 * test function returns.
 */
#include "platform/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace platform::runtime {
namespace {

TEST(AsyncMutexTest, HoldersNeverOverlapAcrossSuspension) {
  AsyncMutex mutex(IoContext().get_executor());
  std::atomic<int> inside = 0;
  std::atomic<int> maxInside = 0;
  std::atomic<int> done = 0;
  constexpr int kTasks = 16;
  std::promise<void> allDone;

  for (int i = 0; i < kTasks; ++i) {
    boost::asio::co_spawn(
        IoContext(),
        [&]() -> boost::asio::awaitable<void> {
          for (int round = 0; round < 5; ++round) {
            auto guard = co_await mutex.Lock();
            EXPECT_TRUE(guard.Ok());
            const int now = ++inside;
            int seen = maxInside.load();
            // Raises maxInside to now unless another coroutine has already stored as much; a
            // failed exchange reloads seen, so the loop ends once seen is at least now.
            while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
            }
            // Suspend while holding it, as a refresh does across its requests.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            std::chrono::microseconds(200));
            co_await timer.async_wait(boost::asio::use_awaitable);
            --inside;
          }
          // The increment that yields 16 is seen by one coroutine only, so the promise is set
          // once.
          if (++done == kTasks) allDone.set_value();
        },
        RethrowOnError{});
  }
  allDone.get_future().wait();
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(AsyncMutexTest, AWaitCutShortHoldsNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace asio = boost::asio;
  AsyncMutex mutex(IoContext().get_executor());
  std::promise<std::pair<bool, bool>> outcome;
  asio::co_spawn(
      IoContext(),
      [&]() -> asio::awaitable<void> {
        auto held = co_await mutex.Lock();
        EXPECT_TRUE(held.Ok());
        // Another waiter gives up after a moment.
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        // This same coroutine already holds the mutex, so Lock() cannot complete and the timer
        // wins: index 1 is the timer's alternative, 0 the lock's.
        auto raced = co_await (mutex.Lock() || limit.async_wait(asio::use_awaitable));
        const bool gaveUp = raced.index() == 1;
        // Were the abandoned wait to hand out a guard, its release would free
        // the mutex under the holder and a third caller would get in.
        asio::steady_timer third(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto again = co_await (mutex.Lock() || third.async_wait(asio::use_awaitable));
        outcome.set_value({gaveUp, again.index() == 0});
      },
      RethrowOnError{});
  const auto [gaveUp, thirdGotIn] = outcome.get_future().get();
  EXPECT_TRUE(gaveUp);
  EXPECT_FALSE(thirdGotIn);
}

}  // namespace
}  // namespace platform::runtime
