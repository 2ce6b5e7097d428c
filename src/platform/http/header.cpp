#include "platform/http/header.hpp"

#include <charconv>

#include "platform/fmt/ascii.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

namespace {

// Writes the canonical form of `name` to `out` (name.size() bytes); false,
// leaving `out` undefined, when `name` holds a byte no field name may hold.
bool canonicalInto(std::string_view name, char* out) {
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!IsTokenChar(c)) return false;
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[i] = c;
    upper = c == '-';
  }
  return true;
}

// Calls `use` with the canonical form of `name`. Every lookup and update
// goes through here, once per field of every request and answer, so names
// of ordinary length are formed on the stack rather than the heap.
template <typename Use>
decltype(auto) withCanonicalKey(std::string_view name, Use&& use) {
  char text[64];
  if (name.size() <= sizeof text) {
    return use(canonicalInto(name, text) ? std::string_view(text, name.size()) : name);
  }
  const std::string key = CanonicalHeaderKey(name);
  return use(std::string_view(key));
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (fmt::EqualFoldAscii(item, token)) return true;
  }
  return false;
}

std::int64_t ParseContentLength(std::string_view text) {
  text = trimBlanks(text);
  // from_chars takes a leading "-" but no "+"; neither is a length.
  if (text.empty() || text.front() == '-') return -1;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!canonicalInto(name, key.data())) key.assign(name);
  return key;
}

Header::Map::iterator Header::slot(std::string_view key) {
  auto it = fields_.lower_bound(key);
  if (it == fields_.end() || it->first != key) it = fields_.emplace_hint(it, std::string(key), std::vector<std::string>());
  return it;
}

std::string Header::Get(std::string_view name) const {
  return withCanonicalKey(name, [&](std::string_view key) {
    const auto it = fields_.find(key);
    return it == fields_.end() || it->second.empty() ? std::string() : it->second.front();
  });
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  static const std::vector<std::string> none;
  return withCanonicalKey(name, [&](std::string_view key) -> const std::vector<std::string>& {
    const auto it = fields_.find(key);
    return it == fields_.end() ? none : it->second;
  });
}

void Header::Set(std::string_view name, std::string value) {
  withCanonicalKey(name, [&](std::string_view key) {
    auto& values = slot(key)->second;
    values.clear();
    values.push_back(std::move(value));
  });
}

void Header::SetValues(std::string_view name, std::vector<std::string> values) {
  if (values.empty()) {
    Del(name);
    return;
  }
  withCanonicalKey(name, [&](std::string_view key) { slot(key)->second = std::move(values); });
}

void Header::Add(std::string_view name, std::string value) {
  withCanonicalKey(name, [&](std::string_view key) { slot(key)->second.push_back(std::move(value)); });
}

void Header::Del(std::string_view name) {
  withCanonicalKey(name, [&](std::string_view key) {
    const auto it = fields_.find(key);
    if (it != fields_.end()) fields_.erase(it);
  });
}

void Header::TakeAll(Header& from) {
  for (auto it = from.fields_.begin(); it != from.fields_.end();) {
    if (it->second.empty()) {
      it = from.fields_.erase(it);
      continue;
    }
    if (const auto mine = fields_.find(it->first); mine != fields_.end()) fields_.erase(mine);
    ++it;
  }
  fields_.merge(from.fields_);
}

bool Header::Has(std::string_view name) const {
  return withCanonicalKey(name, [&](std::string_view key) { return fields_.find(key) != fields_.end(); });
}

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& v : Values(name)) {
    if (http::HasToken(v, token)) return true;
  }
  return false;
}

}  // namespace platform::http
