/*
 * Matches member keys to names and inspects values already decoded. The lookups try an exact match
 * over all candidates before falling back to EqualFold, so a differently cased name never hides an
 * exact one.
 */
#include "platform/json/decode.hpp"

#include <cmath>
#include <vector>

#include "platform/fmt/utf8.hpp"

namespace platform::json {

namespace {

// Both sides are folded before comparing: 'K' gives 0x4B - 0x41 + 0x61 = 0x6B, which is 'k', the
// same result as U+212A.
char32_t fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Each side has its own index because equal characters can differ in length: U+212A takes three
  // bytes and matches the one-byte "k". Unequal sizes therefore prove nothing.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const fmt::Rune ra = fmt::DecodeRune(a, i);
    const fmt::Rune rb = fmt::DecodeRune(b, j);
    if (ra.valid && rb.valid) {
      if (fold(ra.value) != fold(rb.value)) return false;
    } else if (ra.valid || rb.valid || a[i] != b[j]) {
      // Bytes that are no UTF-8 match only themselves.
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // If one side runs out first it is only a prefix: "id" against "ids" stops with j at 2 of 3 and
  // gives false.
  return i == a.size() && j == b.size();
}

std::optional<std::size_t> MatchName(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return i;
  }
  // A separate pass, so that with names "ID" and "id" the key "id" gives 1, not 0.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualFold(key, names[i])) return i;
  }
  return std::nullopt;
}

const boost::json::value* FindMember(const boost::json::object& object, std::string_view name) {
  if (const boost::json::value* v = object.if_contains(name)) return v;
  for (const boost::json::key_value_pair& m : object) {
    if (EqualFold(m.key(), name)) return &m.value();
  }
  return nullptr;
}

std::string_view TypeName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "unknown";
}

bool HasOverflowedNumber(const boost::json::value& value) {
  // Walked with a stack of our own: the reader accepts nesting far deeper
  // than is safe to recurse into.
  std::vector<const boost::json::value*> pending{&value};
  while (!pending.empty()) {
    const boost::json::value* v = pending.back();
    pending.pop_back();
    if (const double* d = v->if_double()) {
      // JSON has no literal for infinity, so an infinite double can only come from a number too
      // large to hold.
      if (std::isinf(*d)) return true;
    } else if (const boost::json::array* a = v->if_array()) {
      for (const boost::json::value& e : *a) pending.push_back(&e);
    } else if (const boost::json::object* o = v->if_object()) {
      for (const boost::json::key_value_pair& m : *o) pending.push_back(&m.value());
    }
  }
  return false;
}

}  // namespace platform::json
