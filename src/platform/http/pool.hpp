// Idle connections, by scheme, host and port, and the requests waiting for
// one. Internal to the transport.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/conn.hpp"
#include "platform/runtime/spin_mutex.hpp"

namespace platform::http {

// A request waiting for a connection while one is dialed for it.
class ConnWaiter {
 public:
  virtual ~ConnWaiter() = default;
  // Hands over `conn`, which has nothing pending. Called on any thread,
  // outside the pool's locks; a waiter that no longer needs it puts it back.
  virtual void Offer(std::shared_ptr<Conn> conn) = 0;
};

// The connections are kept by home, one shelf per io_context with a lock of
// its own: a take and a put from the connection's own thread, the rule,
// touch no memory that another thread writes but one counter per key. One
// lock and one table for all threads passed their cache lines from core to
// core on every request.
class IdlePool {
 public:
  // Keeps at most `maxPerKey` idle connections per key (0: none), all
  // homes together.
  explicit IdlePool(std::size_t maxPerKey) : maxPerKey_(maxPerKey) {}
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // A connection for `key` that still looks usable, marked reused; null
  // when there is none. Broken ones are closed. The warm one that most
  // recently carried bulk bytes the way the request's will go (`bulk`:
  // Sending for a large upload, Receiving otherwise; Conn::lastBulk, within
  // kWarmFor) comes first, from whichever thread's home: moving it costs a
  // few system calls, building its window anew a round trip per doubling.
  // Otherwise the most recently idled one at home on `near`, else, unless
  // `reach` is Home, of all.
  enum class Reach { Home, Anywhere };
  std::shared_ptr<Conn> Take(const std::string& key, const boost::asio::io_context& near,
                             Conn::Direction bulk = Conn::Direction::Receiving,
                             Reach reach = Reach::Anywhere);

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
  using Clock = std::chrono::steady_clock;

  // What the homes share of a key: how many of its connections are parked
  // in all of them, and the requests waiting for one.
  struct KeyState {
    std::atomic<std::size_t> parked{0};
    std::deque<std::shared_ptr<ConnWaiter>> waiting;  // under keysMutex_
  };
  struct Parked {
    std::shared_ptr<Conn> conn;
    Clock::time_point at;  // when it was parked
  };
  // A key's idle connections on one shelf, most recent last.
  struct Row {
    KeyState* key;
    std::vector<Parked> idle;
  };
  struct alignas(64) Shelf {
    std::atomic<const boost::asio::io_context*> home{nullptr};
    // Never held across I/O or a waiter's call; keysMutex_ may be taken
    // under it, never the other way round.
    runtime::SpinMutex mutex;
    std::unordered_map<std::string, Row> rows;
  };
  // One shelf per home; the last one also takes the connections of every
  // home beyond, which only a process with more io_contexts than this sees.
  static constexpr std::size_t kShelves = 64;

  Shelf& shelfOf(const boost::asio::io_context& home);
  KeyState& keyState(const std::string& key);
  // The row of `key` on `shelf`, made on first sight; under the shelf's lock.
  Row& rowOf(Shelf& shelf, const std::string& key);
  // Takes out the parked connection that most recently carried bulk bytes
  // the way of `bulk`, if one did within kWarmFor.
  std::shared_ptr<Conn> takeWarm(const std::string& key, Conn::Direction bulk);
  // Takes out the most recently parked connection of `shelf`, if any.
  static std::shared_ptr<Conn> takeNewest(Shelf& shelf, const std::string& key);

  const std::size_t maxPerKey_;
  std::array<Shelf, kShelves> shelves_;
  std::atomic<std::size_t> shelvesUsed_{0};
  // The most recent bulk transfer, each way, of any connection parked
  // since: while it is older than kWarmFor a take looks for no warm one.
  std::atomic<Clock::rep> newestBulkSent_{0};
  std::atomic<Clock::rep> newestBulkReceived_{0};
  runtime::SpinMutex keysMutex_;  // guards keys_ and every waiting queue
  std::unordered_map<std::string, KeyState> keys_;
};

// Closes `conn` on its executor.
void CloseOnItsExecutor(const std::shared_ptr<Conn>& conn);

}  // namespace platform::http
