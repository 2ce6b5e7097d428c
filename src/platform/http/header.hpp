// A header map: field name to the list of its values. Names match without
// regard to case and are kept in their canonical form ("Content-Type").
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// The canonical form of a field name: the first letter and every letter
// after "-" upper case, the rest lower case. A name holding a byte that is
// not allowed in a field name is given back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// `text` without the blanks (spaces and tabs) around it, as a field's value
// and the items of a list are read. Defined here: it runs for every field
// a head is written with, and a call into another file costs more than the
// trim itself.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the comma-separated list `list` (a "Connection" or "Expect"
// value) holds `token`, compared without regard to case.
bool HasToken(std::string_view list, std::string_view token);

// Whether an "Expect" value asks for "100-continue", compared without
// regard to case.
bool ExpectsContinue(std::string_view expectation);

// The decimal length of a "Content-Length" value, blanks around it allowed;
// -1 when the text is not one.
std::int64_t ParseContentLength(std::string_view text);

// The values of one field, in the order added. The first is held inline:
// nearly every field has just one, and then needs no heap storage, and a
// field moves (as a parser's fields do when put in order) as cheaply as a
// string and an empty vector.
class FieldValues {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    const_iterator(const FieldValues* owner, std::size_t index) : owner_(owner), index_(index) {}
    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.owner_ == b.owner_ && a.index_ == b.index_;
    }

   private:
    const FieldValues* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;

  FieldValues() = default;
  FieldValues(std::initializer_list<std::string> values) {
    for (const auto& value : values) push_back(value);
  }
  FieldValues(std::vector<std::string> values) {
    for (auto& value : values) push_back(std::move(value));
  }
  FieldValues(const FieldValues& other)
      : first_(other.first_),
        more_(other.more_ ? std::make_unique<std::vector<std::string>>(*other.more_) : nullptr),
        hasFirst_(other.hasFirst_),
        checked_(other.checked_) {}
  FieldValues& operator=(const FieldValues& other) {
    if (this != &other) *this = FieldValues(other);
    return *this;
  }
  // A moved-from list is empty, as a moved-from vector would be.
  FieldValues(FieldValues&& other) noexcept
      : first_(std::move(other.first_)),
        more_(std::move(other.more_)),
        hasFirst_(std::exchange(other.hasFirst_, false)),
        checked_(std::exchange(other.checked_, false)) {}
  FieldValues& operator=(FieldValues&& other) noexcept {
    first_ = std::move(other.first_);
    more_ = std::move(other.more_);
    hasFirst_ = std::exchange(other.hasFirst_, false);
    checked_ = std::exchange(other.checked_, false);
    return *this;
  }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  std::size_t size() const { return hasFirst_ ? 1 + (more_ ? more_->size() : 0) : 0; }
  bool empty() const { return !hasFirst_; }
  const std::string& front() const { return first_; }
  const std::string& operator[](std::size_t i) const { return i == 0 ? first_ : (*more_)[i - 1]; }
  void push_back(std::string value) {
    checked_ = false;
    if (hasFirst_) {
      if (!more_) more_ = std::make_unique<std::vector<std::string>>();
      more_->push_back(std::move(value));
    } else {
      first_ = std::move(value);
      hasFirst_ = true;
    }
  }
  void clear() {
    first_.clear();
    if (more_) more_->clear();
    hasFirst_ = false;
    checked_ = false;
  }
  // Makes `value` the only value, in the first one's storage.
  void Assign(std::string_view value) {
    first_.assign(value);
    if (more_) more_->clear();
    hasFirst_ = true;
    checked_ = false;
  }
  // The room of the first value's storage (see std::string::capacity).
  std::size_t FirstCapacity() const { return first_.capacity(); }
  // Moves the values of `more` after these.
  void TakeAll(FieldValues& more) {
    if (!more.hasFirst_) return;
    const bool checked = (checked_ || !hasFirst_) && more.checked_;
    push_back(std::move(more.first_));
    if (more.more_) {
      for (auto& value : *more.more_) push_back(std::move(value));
    }
    more.clear();
    checked_ = checked;
  }
  // Whether the field's name is known to be a valid one and every value to
  // hold no byte a field value may not (a control byte other than tab): so
  // when a parser gave them, which refuses such messages, and no change came
  // after. Writers then skip their checks.
  bool Checked() const { return checked_; }
  void MarkChecked() { checked_ = true; }
  void Unmark() { checked_ = false; }

  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const FieldValues& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::string first_;
  // Values after the first, rare: a pointer keeps a field small to move.
  std::unique_ptr<std::vector<std::string>> more_;
  bool hasFirst_ = false;
  bool checked_ = false;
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
  void Set(std::string_view name, std::string_view value);
  // Set for a value the caller has found valid (ValidHeaderFieldValue):
  // marked checked (FieldValues::Checked) when `name` is a valid name too.
  void SetChecked(std::string_view name, std::string_view value);
  // Replaces the values of `name` with `values` (none removes the name).
  void SetValues(std::string_view name, FieldValues values);
  // Appends `value` to the values of `name`.
  void Add(std::string_view name, std::string value);
  // For parsers, which meet a message's fields in wire order: adds the field
  // at the end, so that a head of n fields costs no shifting of the others.
  // Lookups and iteration are unreliable until OrderAppended has run.
  // `value` must hold no control byte but tab, as a parser's values do; it
  // is marked checked (FieldValues::Checked) when `name` is a valid name.
  void Append(std::string_view name, std::string_view value);
  // Append for a name known to be in canonical form already.
  void AppendCanonical(std::string_view canonicalName, std::string_view value);
  // Puts appended fields in order, the values of a repeated name joined in
  // the order they were appended.
  void OrderAppended();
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
  // The field named `name` in any case.
  Map::const_iterator findName(std::string_view name) const;
  // The entry of canonical `key`, made empty when missing; `value`, when
  // given, becomes its only value.
  Map::iterator slot(std::string_view key, std::optional<std::string_view> value = std::nullopt);
  // Storage for a header that has none: an earlier header's block on this
  // thread, or a new one.
  void takeBlock();
  // A new last field, its name and values still to be given, in the storage
  // of one a finished header left when there is one. The block may move:
  // the caller's views must not point into it.
  Map::value_type& appendEmpty();

  Map fields_;
};

// The length that the "Content-Length" field of `header` declares, read
// from its first value by ParseContentLength; -1 when there is none or it
// is not a length. It binds the framing of any copy of these fields.
std::int64_t DeclaredLength(const Header& header);

}  // namespace platform::http
