// Idle connections, by scheme, host and port, and the requests waiting for
// one. Internal to the transport.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/conn.hpp"
#include "platform/runtime/spin_mutex.hpp"

namespace platform::http {

// A request waiting for a connection while one is dialed for it.
class ConnWaiter {
 public:
  virtual ~ConnWaiter() = default;
  // Hands over `conn`, which has nothing pending. Called on any thread,
  // outside the pool's lock; a waiter that no longer needs it puts it back.
  virtual void Offer(std::shared_ptr<Conn> conn) = 0;
};

class IdlePool {
 public:
  // Keeps at most `maxPerKey` idle connections per key (0: none).
  explicit IdlePool(std::size_t maxPerKey) : maxPerKey_(maxPerKey) {}

  // A connection for `key` that still looks usable, marked reused; null
  // when there is none. Broken ones are closed. The warm one that most
  // recently carried bulk bytes the way the request's will go (`bulk`:
  // Sending for a large upload, Receiving otherwise; Conn::lastBulk, within
  // kWarmFor) comes first, from whichever thread's home: moving it costs a
  // few system calls, building its window anew a round trip per doubling.
  // Otherwise the most recently idled one at home on `near`, else of all.
  std::shared_ptr<Conn> Take(const std::string& key, const boost::asio::io_context& near,
                             Conn::Direction bulk = Conn::Direction::Receiving);

  // How long after a bulk transfer a parked connection counts as warm.
  // CUBIC shrinks an idle connection's window within seconds, but BBR keeps
  // what it learned of the path; at worst a warm one is as cold as any.
  static constexpr std::chrono::seconds kWarmFor{30};

  // Parks `conn`, which has nothing pending. When its key already holds the
  // most allowed, hands it to the request that has waited longest for that
  // key instead, or closes it when none waits. Parking comes first: a
  // connection handed to a dialing request would leave the next request of
  // its own caller to dial, over and over. With none allowed, nobody is
  // handed one either.
  void Put(std::shared_ptr<Conn> conn);

  // From now on a connection put back for `key` may go to `waiter`, until
  // it is offered one or removed.
  void AddWaiter(const std::string& key, std::shared_ptr<ConnWaiter> waiter);
  void RemoveWaiter(const std::string& key, const ConnWaiter* waiter);

  // Closes every idle connection.
  void CloseAll();

  // All keys together.
  std::size_t IdleCount();

 private:
  struct Parked {
    std::shared_ptr<Conn> conn;
    std::uint64_t order;  // when it was parked: larger is more recent
  };
  // The idle connections at home on one io_context, most recent last: a
  // take from its own thread is a pop, not a search through every thread's
  // connections under the lock that all threads share.
  struct Home {
    const boost::asio::io_context* context;
    std::vector<Parked> idle;
  };
  struct PerKey {
    std::vector<Home> homes;  // at most one per I/O thread
    std::size_t idleCount = 0;
    // The most recent bulk transfer of any connection parked since, each
    // way: while it is older than kWarmFor a take searches no warm one.
    std::chrono::steady_clock::time_point newestBulkSent;
    std::chrono::steady_clock::time_point newestBulkReceived;
    std::deque<std::shared_ptr<ConnWaiter>> waiting;
  };

  // The warmest parked connection of `entry`, if any is warm still: its
  // home and place there.
  static std::optional<std::pair<Home*, std::size_t>> warmest(PerKey& entry, Conn::Direction bulk);

  const std::size_t maxPerKey_;
  runtime::SpinMutex mutex_;  // never held across I/O or a waiter's call
  std::unordered_map<std::string, PerKey> keys_;
  std::uint64_t parked_ = 0;
};

// Closes `conn` on its executor.
void CloseOnItsExecutor(const std::shared_ptr<Conn>& conn);

}  // namespace platform::http
