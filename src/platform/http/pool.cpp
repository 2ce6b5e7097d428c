#include "platform/http/pool.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>

namespace platform::http {

void CloseOnItsExecutor(const std::shared_ptr<Conn>& conn) {
  boost::asio::post(conn->executor(), [conn] { conn->Close(); });
}

std::shared_ptr<Conn> IdlePool::Take(const std::string& key, const boost::asio::io_context& near) {
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex_);
      auto it = keys_.find(key);
      if (it == keys_.end() || it->second.idle.empty()) return nullptr;
      auto& idle = it->second.idle;
      const auto home = std::find_if(idle.rbegin(), idle.rend(),
                                     [&near](const auto& c) { return &c->home() == &near; });
      const auto taken = home != idle.rend() ? std::prev(home.base()) : std::prev(idle.end());
      conn = std::move(*taken);
      idle.erase(taken);
    }
    if (!conn->IdleBroken()) {
      conn->markReused();
      return conn;
    }
    CloseOnItsExecutor(conn);
  }
}

void IdlePool::Put(std::shared_ptr<Conn> conn) {
  std::shared_ptr<ConnWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (maxPerKey_ > 0) {
      auto& entry = keys_[conn->key()];
      if (entry.idle.size() < maxPerKey_) {
        entry.idle.push_back(std::move(conn));
        return;
      }
      if (!entry.waiting.empty()) {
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
  std::erase_if(waiting, [waiter](const auto& w) { return w.get() == waiter; });
}

void IdlePool::CloseAll() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& entry : keys_) {
      for (auto& conn : entry.second.idle) all.push_back(std::move(conn));
      entry.second.idle.clear();
    }
  }
  for (auto& conn : all) CloseOnItsExecutor(conn);
}

std::size_t IdlePool::IdleCount() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : keys_) n += entry.second.idle.size();
  return n;
}

}  // namespace platform::http
