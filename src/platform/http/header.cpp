#include "platform/http/header.hpp"

#include "platform/http/wire.hpp"

namespace platform::http {

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

std::string Header::Get(std::string_view name) const {
  const auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  static const std::vector<std::string> none;
  const auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? none : it->second;
}

void Header::Set(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)] = std::vector<std::string>{std::move(value)};
}

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  if (values.empty()) {
    Del(name);
    return;
  }
  fields_[CanonicalHeaderKey(name)] = std::move(values);
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  const auto it = fields_.find(CanonicalHeaderKey(name));
  if (it != fields_.end()) fields_.erase(it);
}

bool Header::Has(std::string_view name) const {
  return fields_.find(CanonicalHeaderKey(name)) != fields_.end();
}

}  // namespace platform::http
