/*
 * Parks idle connections per key, grouped by the io_context they are at home on, and gives them
 * out again. Put either parks a connection, passes it to the longest-waiting request or has it
 * closed; Take removes one and checks it before giving it out. One mutex guards all of this state,
 * while the health check, a waiter's Offer and the posting of closes happen after it is released.
 */
#include "platform/http/pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>
#include <tuple>

namespace platform::http {

void CloseOnItsExecutor(const std::shared_ptr<Conn>& conn) {
  // The lambda's copy of the pointer keeps the connection alive until the posted Close has run.
  boost::asio::post(conn->executor(), [conn] { conn->Close(); });
}

std::optional<std::pair<IdlePool::Home*, std::size_t>> IdlePool::warmest(PerKey& entry,
                                                                         Conn::Direction bulk) {
  // This time is not lowered when its connection is taken, so it only rules a search out; the loop
  // below may still find nothing warm.
  const auto newest =
      bulk == Conn::Direction::Sending ? entry.newestBulkSent : entry.newestBulkReceived;
  if (newest == std::chrono::steady_clock::time_point{}) return std::nullopt;
  const auto warmSince = std::chrono::steady_clock::now() - kWarmFor;
  if (newest <= warmSince) return std::nullopt;
  std::optional<std::pair<Home*, std::size_t>> best;
  // Starting at the cutoff makes one comparison do both jobs. With now at 100 s the cutoff is 70
  // s: of transfers at 65, 80 and 95 s, the first is skipped and the last wins.
  std::chrono::steady_clock::time_point bestAt = warmSince;
  for (auto& home : entry.homes) {
    for (std::size_t i = 0; i < home.idle.size(); ++i) {
      // Parked, the connection is the pool's alone: its fields hold still.
      const auto lastBulk = home.idle[i].conn->lastBulk(bulk);
      // In the first kWarmFor after boot warmSince falls before the
      // clock's epoch, the time of a connection that never carried bulk.
      if (lastBulk != std::chrono::steady_clock::time_point{} && lastBulk > bestAt) {
        bestAt = lastBulk;
        best = std::pair{&home, i};
      }
    }
  }
  return best;
}

std::shared_ptr<Conn> IdlePool::Take(const std::string& key, const boost::asio::io_context& near,
                                     Conn::Direction bulk) {
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex_);
      auto it = keys_.find(key);
      // idleCount matches the homes' sizes added up, so past this check some home holds a
      // connection and `from` cannot stay null.
      if (it == keys_.end() || it->second.idleCount == 0) return nullptr;
      PerKey& entry = it->second;
      Home* from = nullptr;
      std::size_t at = 0;
      if (const auto warm = warmest(entry, bulk)) {
        std::tie(from, at) = *warm;
      } else {
        // The most recent at home on `near`, else the most recent of all.
        for (auto& home : entry.homes) {
          if (home.idle.empty()) continue;
          if (home.context == &near) {
            from = &home;
            break;
          }
          if (from == nullptr || home.idle.back().order > from->idle.back().order) from = &home;
        }
        at = from->idle.size() - 1;
      }
      conn = std::move(from->idle[at].conn);
      // Erasing in place keeps the rest in parking order, which back() relies on to be the most
      // recent.
      from->idle.erase(from->idle.begin() + static_cast<std::ptrdiff_t>(at));
      --entry.idleCount;
    }
    if (!conn->IdleBroken()) {
      conn->markReused();
      return conn;
    }
    // Already out of the pool, so the next round looks at a different one.
    CloseOnItsExecutor(conn);
  }
}

void IdlePool::Put(std::shared_ptr<Conn> conn) {
  std::shared_ptr<ConnWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (maxPerKey_ > 0) {
      auto& entry = keys_[conn->key()];
      if (entry.idleCount < maxPerKey_) {
        const boost::asio::io_context* const context = &conn->home();
        auto home = std::find_if(entry.homes.begin(), entry.homes.end(),
                                 [context](const Home& h) { return h.context == context; });
        if (home == entry.homes.end()) home = entry.homes.insert(home, Home{context, {}});
        // Both times are read before the push below moves `conn` away.
        entry.newestBulkSent =
            std::max(entry.newestBulkSent, conn->lastBulk(Conn::Direction::Sending));
        entry.newestBulkReceived =
            std::max(entry.newestBulkReceived, conn->lastBulk(Conn::Direction::Receiving));
        // The counter spans all homes and grows under the lock, so Take can compare the last
        // entries of different homes.
        home->idle.push_back(Parked{std::move(conn), ++parked_});
        ++entry.idleCount;
        return;
      }
      if (!entry.waiting.empty()) {
        // Popped under the lock, so no two connections go to one registration.
        waiter = std::move(entry.waiting.front());
        entry.waiting.pop_front();
      }
    }
  }
  if (waiter) {
    waiter->Offer(std::move(conn));
    return;
  }
  CloseOnItsExecutor(conn);
}

void IdlePool::AddWaiter(const std::string& key, std::shared_ptr<ConnWaiter> waiter) {
  std::lock_guard lock(mutex_);
  keys_[key].waiting.push_back(std::move(waiter));
}

void IdlePool::RemoveWaiter(const std::string& key, const ConnWaiter* waiter) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  auto& waiting = it->second.waiting;
  // A waiter that Put has already popped is not found here, and its Offer may still arrive after
  // this returns.
  std::erase_if(waiting, [waiter](const auto& w) { return w.get() == waiter; });
}

void IdlePool::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : keys_) {
      for (auto& home : entry.homes) {
        // Waiters stay queued: only parked connections are dropped.
        for (auto& parked : home.idle) all.push_back(std::move(parked.conn));
        home.idle.clear();
      }
      entry.idleCount = 0;
      entry.newestBulkSent = {};
      entry.newestBulkReceived = {};
    }
  }
  for (auto& conn : all) CloseOnItsExecutor(conn);
}

std::size_t IdlePool::IdleCount() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : keys_) n += entry.second.idleCount;
  return n;
}

}  // namespace platform::http
