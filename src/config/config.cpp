/*
 * Keeps values of mixed types in one map behind a mutex and renders them as text on request.
 * GetString reads through Get, so the lock is held only while the value is copied, not while it is
 * formatted.
 */
#include "config/config.hpp"

#include <cstdint>

#include "platform/fmt/fmt.hpp"

namespace config {
namespace {

// Tries the listed types in order and stops at the first exact match. Nothing is converted, so an
// unlisted type leaves out untouched.
template <class... T>
bool textOf(const std::any& value, std::string& out) {
  return ((value.type() == typeid(T) ? (out = platform::fmt::Sprintf("%v", std::any_cast<T>(value)), true)
                                     : false) ||
          ...);
}

}  // namespace

std::any Manager::Get(const std::string& key) const {
  std::lock_guard guard(lock_);
  const auto it = values_.find(key);
  return it == values_.end() ? std::any() : it->second;
}

std::string Manager::GetString(const std::string& key) const {
  const std::any value = Get(key);
  std::string text;
  textOf<std::string, const char*, bool, int, long, long long, unsigned, unsigned long,
         unsigned long long, double>(value, text);
  return text;
}

void Manager::Set(const std::string& key, std::any value) {
  std::lock_guard guard(lock_);
  values_[key] = std::move(value);
}

Manager& GetConfigInstance() {
  // Leaked on purpose: the store outlives every static destructor that might ask for it.
  static Manager* const instance = new Manager();
  return *instance;
}

}  // namespace config
