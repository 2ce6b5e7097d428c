// The process-wide key/value configuration store. Values go in and come out
// as copies, so a reader never sees a value change under it.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>

namespace config {

class Manager {
 public:
  // The value under `key`, or an empty value when the key is absent.
  std::any Get(const std::string& key) const;

  // The value under `key` as text: text unchanged, integers in decimal,
  // floating-point numbers in shortest form, truth values as true/false;
  // empty for an absent key or a value of another type.
  std::string GetString(const std::string& key) const;

  // Stores a copy of `value` under `key`, replacing what was there.
  void Set(const std::string& key, std::any value);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::any> values_;
};

// The single store, created on first use (also under concurrent first use)
// and kept until the process ends.
Manager& GetConfigInstance();

}  // namespace config
