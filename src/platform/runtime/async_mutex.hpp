// A mutex for coroutines: a waiter suspends instead of blocking its thread,
// so it may be held across I/O. Waiters are served in arrival order.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "platform/errors/errors.hpp"

namespace platform::runtime {

class AsyncMutex {
 public:
  // Releases the mutex when it goes, on every way out of the holder's scope.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  template <class Executor>
  explicit AsyncMutex(const Executor& executor) : slot_(executor, 1) {}

  // Suspends until the mutex is free, then holds it until the guard goes.
  // Fails when the wait is cancelled (for example by a time limit around
  // the call); the mutex is then not held.
  boost::asio::awaitable<errors::Result<Guard>> Lock() {
    // The one-slot channel is the mutex: a full slot means held, and a send
    // waits until the holder empties it.
    auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    // A send that did not complete filled no slot: a guard now would empty
    // the slot of whoever does hold the mutex.
    if (ec) co_return errors::New("lock: " + ec.message());
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace platform::runtime
