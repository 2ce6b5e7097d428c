// The process-wide I/O runtime: one io_context run by a small pool of
// threads, and the bridges between plain threads, executors and coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform::runtime {

// The I/O runtime is a set of io_contexts, each run by one thread of its
// own (SLP_IO_THREADS of them, or one per two cores and at least one; each
// thread with every signal blocked so that signals go to the threads that
// wait for them). A connection lives on one of them, with the registry
// connections that serve it, so that its requests seldom pass between
// threads: one io_context run by several threads woke another thread for
// nearly every completion. Created on the first call; never destroyed.

// The first io_context: for work that belongs to no connection.
boost::asio::io_context& IoContext();

// The io_context numbered `n` modulo their count: a server hands its
// connections out in turn by counting them.
boost::asio::io_context& IoContextAt(std::size_t n);

// The io_context that runs the calling thread; IoContext() on a thread
// outside the runtime.
boost::asio::io_context& CurrentIoContext();

// How many io_contexts (and threads) there are.
std::size_t ThreadCount();

// Gives the pages that the allocator holds free back to the system. glibc
// keeps what a busy moment freed resident (per-thread arenas shrink only
// from their top), so a long-lived process calls this once the moment has
// passed. On macOS the malloc zones give back their free pages; elsewhere
// a no-op.
void ReleaseFreeMemory();

// Completion handler for co_spawn of an awaitable<void> whose failure is a
// programming error: the exception is rethrown on the I/O thread, which
// ends the process with a message.
struct RethrowOnError {
  void operator()(std::exception_ptr error) const {
    if (error) std::rethrow_exception(error);
  }
};

namespace detail {
// co_spawn hands back a default-constructed value next to an exception, so
// values travel boxed; Result<T> has no default.
template <class T>
boost::asio::awaitable<std::optional<T>> Boxed(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

// Whether `current` (a coroutine's executor) is `executor` itself.
template <class Executor>
bool sameExecutor(const boost::asio::any_io_executor& current, const Executor& executor) {
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    return current == executor;
  } else {
    const auto* held = current.template target<Executor>();
    return held != nullptr && *held == executor;
  }
}
}  // namespace detail

// Runs `task` on `executor` (a connection's, say) and gives its value to the
// awaiting coroutine, which resumes on its own executor. An exception thrown
// by `task` is rethrown here. A coroutine that runs on `executor` already
// runs the task itself: the round trip through co_spawn would cost two
// hand-overs, often between threads.
template <class T, class Executor>
boost::asio::awaitable<T> RunOn(Executor executor, boost::asio::awaitable<T> task) {
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  if (detail::sameExecutor(current, executor)) co_return co_await std::move(task);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(executor, std::move(task), boost::asio::use_awaitable);
  } else {
    std::optional<T> value = co_await boost::asio::co_spawn(
        executor, detail::Boxed(std::move(task)), boost::asio::use_awaitable);
    co_return std::move(*value);
  }
}

// As above, for a caller that knows its own executor (`current`): when it
// is `executor`, the task itself is handed back to be awaited, with no
// coroutine frame of RunOn's around it.
template <class T, class Executor>
boost::asio::awaitable<T> RunOn(const boost::asio::any_io_executor& current, Executor executor,
                                boost::asio::awaitable<T> task) {
  if (detail::sameExecutor(current, executor)) return task;
  return RunOn(std::move(executor), std::move(task));
}

// Runs `task` on IoContext() and blocks the calling thread until it ends;
// gives its value or rethrows its exception. Only for threads outside the
// pool (main, tests): called from an I/O thread it can starve the pool.
template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  // The handler owns the promise, so the waiting thread may return and go
  // away while set_value is still unwinding.
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(IoContext(), std::move(task),
                          [p = std::move(promise)](std::exception_ptr error) mutable {
                            if (error)
                              p.set_exception(error);
                            else
                              p.set_value();
                          });
  } else {
    boost::asio::co_spawn(
        IoContext(), detail::Boxed(std::move(task)),
        [p = std::move(promise)](std::exception_ptr error, std::optional<T> value) mutable {
          if (error)
            p.set_exception(error);
          else
            p.set_value(std::move(*value));
        });
  }
  return future.get();
}

}  // namespace platform::runtime
