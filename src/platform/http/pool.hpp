// Idle connections, by scheme, host and port. Internal to the transport.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/conn.hpp"

namespace platform::http {

class IdlePool {
 public:
  // Keeps at most `maxPerKey` idle connections per key (0: none).
  explicit IdlePool(std::size_t maxPerKey) : maxPerKey_(maxPerKey) {}

  // The most recently idled connection for `key` that still looks usable,
  // marked reused; null when there is none. Broken ones are closed.
  std::shared_ptr<Conn> Take(const std::string& key);

  // Parks `conn`, which has nothing pending; closes it when its key already
  // holds the most allowed.
  void Put(std::shared_ptr<Conn> conn);

  // Closes every idle connection.
  void CloseAll();

  // All keys together.
  std::size_t IdleCount();

 private:
  const std::size_t maxPerKey_;
  std::mutex mutex_;  // never held across I/O
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
};

// Closes `conn` on its strand.
void CloseOnStrand(const std::shared_ptr<Conn>& conn);

}  // namespace platform::http
