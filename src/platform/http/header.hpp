// A header map: field name to the list of its values. Names match without
// regard to case and are kept in their canonical form ("Content-Type").
#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// The canonical form of a field name: the first letter and every letter
// after "-" upper case, the rest lower case. A name holding a byte that is
// not allowed in a field name is given back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether the comma-separated list `list` (a "Connection" or "Expect"
// value) holds `token`, compared without regard to case.
bool HasToken(std::string_view list, std::string_view token);

// The decimal length of a "Content-Length" value, blanks around it allowed;
// -1 when the text is not one.
std::int64_t ParseContentLength(std::string_view text);

// The values of one field, in the order added. The first value is kept
// inside: nearly every field has one, and then needs no heap storage.
class FieldValues {
 public:
  using Storage = boost::container::small_vector<std::string, 1>;
  using value_type = std::string;
  using iterator = Storage::iterator;
  using const_iterator = Storage::const_iterator;

  FieldValues() = default;
  FieldValues(std::initializer_list<std::string> values) : values_(values) {}
  FieldValues(std::vector<std::string> values)
      : values_(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())) {}

  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const std::string& front() const { return values_.front(); }
  const std::string& operator[](std::size_t i) const { return values_[i]; }
  void push_back(std::string value) { values_.push_back(std::move(value)); }
  void clear() { values_.clear(); }

  friend bool operator==(const FieldValues& a, const FieldValues& b) { return a.values_ == b.values_; }
  friend bool operator==(const FieldValues& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  Storage values_;
};

class Header {
 public:
  // Canonical names in sorted order, each with its values: one block for a
  // whole message's fields, not a node per field.
  using Map = std::vector<std::pair<std::string, FieldValues>>;
  using const_iterator = Map::const_iterator;

  Header() = default;
  Header(const Header&) = default;
  Header(Header&&) noexcept = default;
  Header& operator=(const Header&) = default;
  Header& operator=(Header&&) noexcept = default;
  // Leaves its block to the next header made on this thread.
  ~Header();

  // The first value of `name`, or "" when it has none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in the order added; empty when it has none.
  const FieldValues& Values(std::string_view name) const;
  // Replaces the values of `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Replaces the values of `name` with `values` (none removes the name).
  void SetValues(std::string_view name, FieldValues values);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Moves every field of `from` here, replacing the values of names both
  // have, and leaves `from` empty. The values move: no copies.
  void TakeAll(Header& from);
  // Hands over every name and its values, leaving the header empty.
  Map Release() { return std::exchange(fields_, Map()); }
  bool Has(std::string_view name) const;
  // Whether any value of `name` holds `token` (see HasToken).
  bool HasToken(std::string_view name, std::string_view token) const;

  // Names in canonical form, in sorted order.
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t Len() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  // The first field whose name is not below canonical `key`.
  Map::iterator lowerBound(std::string_view key);
  Map::const_iterator find(std::string_view key) const;
  // The entry of canonical `key`, made empty when missing.
  Map::iterator slot(std::string_view key);

  Map fields_;
};

}  // namespace platform::http
