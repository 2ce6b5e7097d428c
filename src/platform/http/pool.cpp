#include "platform/http/pool.hpp"

#include <boost/asio/post.hpp>

namespace platform::http {

void CloseOnStrand(const std::shared_ptr<Conn>& conn) {
  boost::asio::post(conn->strand(), [conn] { conn->Close(); });
}

std::shared_ptr<Conn> IdlePool::Take(const std::string& key) {
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      conn = std::move(it->second.back());
      it->second.pop_back();
    }
    if (!conn->IdleBroken()) {
      conn->markReused();
      return conn;
    }
    CloseOnStrand(conn);
  }
}

void IdlePool::Put(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(mutex_);
    auto& list = idle_[conn->key()];
    if (list.size() < maxPerKey_) {
      list.push_back(std::move(conn));
      return;
    }
  }
  CloseOnStrand(conn);
}

void IdlePool::CloseAll() {
  decltype(idle_) all;
  {
    std::lock_guard lock(mutex_);
    all.swap(idle_);
  }
  for (auto& entry : all) {
    for (auto& conn : entry.second) CloseOnStrand(conn);
  }
}

std::size_t IdlePool::IdleCount() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& entry : idle_) n += entry.second.size();
  return n;
}

}  // namespace platform::http
