#include "platform/http/pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>
#include <mutex>

namespace platform::http {

namespace {

// Raises `newest` to `at`; written only by a bulk transfer newer than any
// before, so the line stays shared by every reader the rest of the time.
void raise(std::atomic<std::chrono::steady_clock::rep>& newest,
           std::chrono::steady_clock::time_point at) {
  const auto rep = at.time_since_epoch().count();
  auto current = newest.load(std::memory_order_relaxed);
  while (rep > current && !newest.compare_exchange_weak(current, rep, std::memory_order_relaxed)) {
  }
}

}  // namespace

void CloseOnItsExecutor(const std::shared_ptr<Conn>& conn) {
  boost::asio::post(conn->executor(), [conn] { conn->Close(); });
}

IdlePool::Shelf& IdlePool::shelfOf(const boost::asio::io_context& home) {
  const std::size_t used = shelvesUsed_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    if (shelves_[i].home.load(std::memory_order_relaxed) == &home) return shelves_[i];
  }
  std::lock_guard lock(keysMutex_);
  const std::size_t now = shelvesUsed_.load(std::memory_order_relaxed);
  for (std::size_t i = used; i < now; ++i) {
    if (shelves_[i].home.load(std::memory_order_relaxed) == &home) return shelves_[i];
  }
  if (now == kShelves) return shelves_.back();
  shelves_[now].home.store(&home, std::memory_order_relaxed);
  shelvesUsed_.store(now + 1, std::memory_order_release);
  return shelves_[now];
}

IdlePool::KeyState& IdlePool::keyState(const std::string& key) {
  std::lock_guard lock(keysMutex_);
  return keys_.try_emplace(key).first->second;
}

IdlePool::Row& IdlePool::rowOf(Shelf& shelf, const std::string& key) {
  auto it = shelf.rows.find(key);
  if (it == shelf.rows.end()) it = shelf.rows.emplace(key, Row{&keyState(key), {}}).first;
  return it->second;
}

std::shared_ptr<Conn> IdlePool::takeNewest(Shelf& shelf, const std::string& key) {
  std::lock_guard lock(shelf.mutex);
  auto it = shelf.rows.find(key);
  if (it == shelf.rows.end() || it->second.idle.empty()) return nullptr;
  Row& row = it->second;
  std::shared_ptr<Conn> conn = std::move(row.idle.back().conn);
  row.idle.pop_back();
  row.key->parked.fetch_sub(1, std::memory_order_relaxed);
  return conn;
}

std::shared_ptr<Conn> IdlePool::takeWarm(const std::string& key, Conn::Direction bulk) {
  const auto& newest = bulk == Conn::Direction::Sending ? newestBulkSent_ : newestBulkReceived_;
  const Clock::rep newestRep = newest.load(std::memory_order_relaxed);
  if (newestRep == 0) return nullptr;
  const auto warmSince = Clock::now() - kWarmFor;
  if (Clock::time_point(Clock::duration(newestRep)) <= warmSince) return nullptr;

  Shelf* bestShelf = nullptr;
  const Conn* best = nullptr;
  Clock::time_point bestAt = warmSince;
  const std::size_t used = shelvesUsed_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    Shelf& shelf = shelves_[i];
    std::lock_guard lock(shelf.mutex);
    auto it = shelf.rows.find(key);
    if (it == shelf.rows.end()) continue;
    for (const Parked& parked : it->second.idle) {
      // Parked, the connection is the pool's alone: its fields hold still.
      const auto lastBulk = parked.conn->lastBulk(bulk);
      if (lastBulk != Clock::time_point{} && lastBulk > bestAt) {
        bestAt = lastBulk;
        bestShelf = &shelf;
        best = parked.conn.get();
      }
    }
  }
  if (bestShelf == nullptr) return nullptr;
  // Another take may have had it in between: then no warm one.
  std::lock_guard lock(bestShelf->mutex);
  Row& row = bestShelf->rows.find(key)->second;
  auto it = std::find_if(row.idle.begin(), row.idle.end(),
                         [best](const Parked& parked) { return parked.conn.get() == best; });
  if (it == row.idle.end()) return nullptr;
  std::shared_ptr<Conn> conn = std::move(it->conn);
  row.idle.erase(it);
  row.key->parked.fetch_sub(1, std::memory_order_relaxed);
  return conn;
}

std::shared_ptr<Conn> IdlePool::Take(const std::string& key, const boost::asio::io_context& near,
                                     Conn::Direction bulk, Reach reach) {
  Shelf& nearShelf = shelfOf(near);
  KeyState* state = nullptr;
  {
    std::lock_guard lock(nearShelf.mutex);
    state = rowOf(nearShelf, key).key;
  }
  for (;;) {
    if (state->parked.load(std::memory_order_relaxed) == 0) return nullptr;
    std::shared_ptr<Conn> conn = takeWarm(key, bulk);
    if (!conn) conn = takeNewest(nearShelf, key);
    if (!conn && reach == Reach::Anywhere) {
      // None at home: the most recently parked of the other homes.
      Shelf* newest = nullptr;
      Clock::time_point newestAt{};
      const std::size_t used = shelvesUsed_.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < used; ++i) {
        Shelf& shelf = shelves_[i];
        if (&shelf == &nearShelf) continue;
        std::lock_guard lock(shelf.mutex);
        auto it = shelf.rows.find(key);
        if (it == shelf.rows.end() || it->second.idle.empty()) continue;
        if (newest == nullptr || it->second.idle.back().at > newestAt) {
          newest = &shelf;
          newestAt = it->second.idle.back().at;
        }
      }
      if (newest != nullptr) conn = takeNewest(*newest, key);
    }
    if (!conn) return nullptr;
    if (!conn->IdleBroken()) {
      conn->markReused();
      return conn;
    }
    CloseOnItsExecutor(conn);
  }
}

void IdlePool::Put(std::shared_ptr<Conn> conn) {
  std::shared_ptr<ConnWaiter> waiter;
  if (maxPerKey_ > 0) {
    Shelf& shelf = shelfOf(conn->home());
    KeyState* state = nullptr;
    {
      std::lock_guard lock(shelf.mutex);
      Row& row = rowOf(shelf, conn->key());
      state = row.key;
      // Counted before parking, so that homes parking at once never keep
      // more than the most allowed between them.
      if (state->parked.fetch_add(1, std::memory_order_relaxed) < maxPerKey_) {
        raise(newestBulkSent_, conn->lastBulk(Conn::Direction::Sending));
        raise(newestBulkReceived_, conn->lastBulk(Conn::Direction::Receiving));
        row.idle.push_back(Parked{std::move(conn), Clock::now()});
        return;
      }
      state->parked.fetch_sub(1, std::memory_order_relaxed);
    }
    std::lock_guard lock(keysMutex_);
    if (!state->waiting.empty()) {
      waiter = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
  }
  if (waiter) {
    waiter->Offer(std::move(conn));
    return;
  }
  CloseOnItsExecutor(conn);
}

void IdlePool::AddWaiter(const std::string& key, std::shared_ptr<ConnWaiter> waiter) {
  std::lock_guard lock(keysMutex_);
  keys_.try_emplace(key).first->second.waiting.push_back(std::move(waiter));
}

void IdlePool::RemoveWaiter(const std::string& key, const ConnWaiter* waiter) {
  std::lock_guard lock(keysMutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  std::erase_if(it->second.waiting, [waiter](const auto& w) { return w.get() == waiter; });
}

void IdlePool::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  const std::size_t used = shelvesUsed_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    Shelf& shelf = shelves_[i];
    std::lock_guard lock(shelf.mutex);
    for (auto& [key, row] : shelf.rows) {
      for (auto& parked : row.idle) all.push_back(std::move(parked.conn));
      row.key->parked.fetch_sub(row.idle.size(), std::memory_order_relaxed);
      row.idle.clear();
    }
  }
  newestBulkSent_.store(0, std::memory_order_relaxed);
  newestBulkReceived_.store(0, std::memory_order_relaxed);
  for (auto& conn : all) CloseOnItsExecutor(conn);
}

std::size_t IdlePool::IdleCount() {
  std::lock_guard lock(keysMutex_);
  std::size_t n = 0;
  for (const auto& [key, state] : keys_) n += state.parked.load(std::memory_order_relaxed);
  return n;
}

}  // namespace platform::http
