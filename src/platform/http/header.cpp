#include "platform/http/header.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstring>

#include "platform/fmt/ascii.hpp"
#include "platform/http/wire.hpp"
#include "platform/runtime/thread_spare.hpp"

namespace platform::http {

namespace {

// Each byte of a field name in the case its position asks for: [0] after a
// "-" or at the start (upper), [1] elsewhere (lower).
constexpr auto kCaseOf = [] {
  std::array<std::array<char, 256>, 2> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    table[0][c] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : ch;
    table[1][c] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch;
  }
  return table;
}();

// Writes the canonical form of `name` to `out` (name.size() bytes); false,
// leaving `out` undefined, when `name` holds a byte no field name may hold.
// One table load per byte and no branch: every lookup and update of every
// field passes here.
bool canonicalInto(std::string_view name, char* out) {
  bool valid = true;
  std::size_t lower = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    valid &= detail::kTokenChars[c];
    out[i] = kCaseOf[lower][c];
    lower = out[i] != '-';
  }
  return valid;
}

// Whether `name` is a valid field name in canonical form already: the
// names code asks for nearly always are, and a lookup of one that misses
// then needs no canonical copy to be sure.
bool isCanonical(std::string_view name) {
  std::size_t lower = 0;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!detail::kTokenChars[c] || kCaseOf[lower][c] != ch) return false;
    lower = ch != '-';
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

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (fmt::EqualFoldAscii(item, token)) return true;
  }
  return false;
}

bool ExpectsContinue(std::string_view expectation) { return fmt::EqualFoldAscii(expectation, "100-continue"); }

std::int64_t ParseContentLength(std::string_view text) {
  text = TrimBlanks(text);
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

namespace {

// Up to this many fields a lookup scans them; larger heads, which only
// odd or hostile peers send, are searched in their sorted order.
constexpr std::size_t kScannedFields = 32;
// Room for a typical message's fields, so that the block is made once.
constexpr std::size_t kFieldsReserve = 8;
// A block up to this many fields is kept for the next header on the thread:
// every request and every answer makes one.
constexpr std::size_t kKeptFieldsCapacity = 32;

// The first eight bytes of `name` as a big-endian number, zero after its
// end: two names whose numbers differ are in the numbers' order.
std::uint64_t namePrefix(std::string_view name) {
  std::uint64_t word = 0;
  if (name.size() >= sizeof word) {
    std::memcpy(&word, name.data(), sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  // Short names byte by byte: a copy of a variable length is a call.
  for (std::size_t i = 0; i < name.size(); ++i)
    word |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return word;
}

bool nameBelow(const std::pair<std::string, FieldValues>& field, std::string_view key) {
  return std::string_view(field.first) < key;
}

using Field = Header::Map::value_type;

// Fields of finished headers whose text outgrew a string's inline room (a
// date, a type, a digest, a bearer token), kept per thread so that the
// next messages' fields take over their storage instead of allocating.
constexpr std::size_t kKeptFields = 32;
// Longer text goes back to the heap with its field.
constexpr std::size_t kKeptTextCapacity = 1024;

std::vector<Field>& keptFields() {
  thread_local std::vector<Field> kept = [] {
    std::vector<Field> fields;
    fields.reserve(kKeptFields);
    return fields;
  }();
  return kept;
}

bool worthKeeping(const Field& field) {
  const std::size_t inlineRoom = std::string().capacity();
  const std::size_t name = field.first.capacity();
  const std::size_t value = field.second.FirstCapacity();
  return field.second.size() <= 1 && (name > inlineRoom || value > inlineRoom) &&
         name <= kKeptTextCapacity && value <= kKeptTextCapacity;
}

// A field with no name or values, in the storage of one a finished header
// left when there is one.
Field reusedField() {
  auto& kept = keptFields();
  if (kept.empty()) return Field();
  Field field = std::move(kept.back());
  kept.pop_back();
  field.second.clear();
  return field;
}

}  // namespace

Header::~Header() {
  auto& kept = keptFields();
  for (auto& field : fields_) {
    if (kept.size() == kKeptFields) break;
    if (worthKeeping(field)) kept.push_back(std::move(field));
  }
  runtime::GiveSpare(fields_, kKeptFieldsCapacity);
}

void Header::takeBlock() {
  fields_ = runtime::TakeSpare<Map>();
  fields_.reserve(kFieldsReserve);
}

Header::Map::iterator Header::lowerBound(std::string_view key) {
  return std::lower_bound(fields_.begin(), fields_.end(), key, nameBelow);
}

Header::Map::iterator Header::slot(std::string_view key, std::optional<std::string_view> value) {
  auto it = lowerBound(key);
  if (it != fields_.end() && it->first == key) {
    if (value) it->second.Assign(*value);
    return it;
  }
  // Made whole before the map changes: `value` may view one of its fields.
  Field field = reusedField();
  field.first.assign(key);
  if (value) field.second.Assign(*value);
  if (fields_.capacity() == 0) {
    // No fields yet, so nothing moves.
    takeBlock();
    it = fields_.begin();
  }
  return fields_.insert(it, std::move(field));
}

Header::Map::const_iterator Header::findName(std::string_view name) const {
  const auto end = fields_.end();
  if (fields_.size() > kScannedFields) {
    const auto exact = [&](std::string_view key) {
      const auto it = std::lower_bound(fields_.begin(), end, key, nameBelow);
      return it != end && it->first == key ? it : end;
    };
    return withCanonicalKey(name, exact);
  }
  // Most names of a head differ in length, so a scan comparing lengths
  // first beats a binary search of string compares; matching without
  // regard to case needs no canonical copy of `name`.
  auto folded = end;
  for (auto it = fields_.begin(); it != end; ++it) {
    if (it->first.size() != name.size()) continue;
    if (std::memcmp(it->first.data(), name.data(), name.size()) == 0) return it;
    if (folded == end && fmt::EqualFoldAscii(it->first, name)) folded = it;
  }
  // A name that differs only in case is the canonical form of `name` when
  // it is canonical itself; one that holds a byte no name may hold was kept
  // as given and matches only exactly.
  return folded != end && isCanonical(folded->first) ? folded : end;
}

std::string Header::Get(std::string_view name) const {
  const auto it = findName(name);
  return it == fields_.end() || it->second.empty() ? std::string() : it->second.front();
}

const FieldValues& Header::Values(std::string_view name) const {
  static const FieldValues none;
  const auto it = findName(name);
  return it == fields_.end() ? none : it->second;
}

void Header::Set(std::string_view name, std::string_view value) {
  withCanonicalKey(name, [&](std::string_view key) { slot(key, value); });
}

void Header::SetChecked(std::string_view name, std::string_view value) {
  withCanonicalKey(name, [&](std::string_view key) {
    auto& values = slot(key, value)->second;
    if (ValidHeaderFieldName(key)) values.MarkChecked();
  });
}

void Header::SetValues(std::string_view name, FieldValues values) {
  if (values.empty()) {
    Del(name);
    return;
  }
  withCanonicalKey(name, [&](std::string_view key) {
    auto& slotValues = slot(key)->second;
    const bool checked = values.Checked() && ValidHeaderFieldName(key);
    slotValues = std::move(values);
    // Values checked under another name vouch for this one only if valid.
    if (!checked) slotValues.Unmark();
  });
}

void Header::Add(std::string_view name, std::string value) {
  withCanonicalKey(name, [&](std::string_view key) { slot(key)->second.push_back(std::move(value)); });
}

Header::Map::value_type& Header::appendEmpty() {
  if (fields_.capacity() == 0) takeBlock();
  auto& kept = keptFields();
  // Taken straight into the block: a field moved through a local first
  // costs a move and a destruction more, for every field a parser meets.
  if (kept.empty() || fields_.size() == fields_.capacity()) {
    fields_.push_back(reusedField());
  } else {
    fields_.push_back(std::move(kept.back()));
    kept.pop_back();
  }
  return fields_.back();
}

void Header::Append(std::string_view name, std::string_view value) {
  auto& field = appendEmpty();
  field.first.resize(name.size());
  const bool validName = canonicalInto(name, field.first.data());
  if (!validName) field.first.assign(name);
  field.second.Assign(value);
  // The mark vouches for the name too.
  if (validName) field.second.MarkChecked();
}

void Header::AppendCanonical(std::string_view canonicalName, std::string_view value) {
  auto& field = appendEmpty();
  field.first.assign(canonicalName);
  field.second.Assign(value);
  field.second.MarkChecked();
}

void Header::OrderAppended() {
  const std::size_t n = fields_.size();
  std::size_t ordered = 1;
  while (ordered < n && fields_[ordered - 1].first < fields_[ordered].first) ++ordered;
  if (ordered >= n) return;

  // Sorting positions rather than fields moves each field once; ties keep
  // the wire order, which is the order of a repeated name's values. Most
  // names differ in their first eight bytes, which compare as one number.
  struct position {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  boost::container::small_vector<position, 32> sorted(n);
  for (std::size_t k = 0; k < n; ++k)
    sorted[k] = {namePrefix(fields_[k].first), static_cast<std::uint32_t>(k)};
  std::sort(sorted.begin(), sorted.end(), [this](const position& a, const position& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = fields_[a.index].first.compare(fields_[b.index].first);
    return c < 0 || (c == 0 && a.index < b.index);
  });
  // Position k takes the field at sorted[k].index, one cycle of the
  // permutation at a time.
  for (std::size_t start = 0; start < n; ++start) {
    if (sorted[start].index == start) continue;
    auto held = std::move(fields_[start]);
    std::size_t k = start;
    for (;;) {
      const std::size_t from = sorted[k].index;
      sorted[k].index = static_cast<std::uint32_t>(k);
      if (from == start) {
        fields_[k] = std::move(held);
        break;
      }
      fields_[k] = std::move(fields_[from]);
      k = from;
    }
  }
  // Repeated names are next to each other now; their prefixes, which stay
  // with the positions, tell most neighbours apart without a compare.
  std::size_t last = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (sorted[k].prefix == sorted[last].prefix && fields_[k].first == fields_[last].first) {
      fields_[last].second.TakeAll(fields_[k].second);
    } else if (++last != k) {
      fields_[last] = std::move(fields_[k]);
      sorted[last].prefix = sorted[k].prefix;
    }
  }
  fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(last + 1), fields_.end());
}

void Header::Del(std::string_view name) {
  withCanonicalKey(name, [&](std::string_view key) {
    const auto it = lowerBound(key);
    if (it != fields_.end() && it->first == key) fields_.erase(it);
  });
}

void Header::TakeAll(Header& from) {
  std::erase_if(from.fields_, [](const auto& field) { return field.second.empty(); });
  if (fields_.empty()) {
    // The usual case, a message's fields handed on whole: the block moves.
    fields_ = std::move(from.fields_);
  } else {
    for (auto& [name, values] : from.fields_) slot(name)->second = std::move(values);
  }
  from.fields_.clear();
}

bool Header::Has(std::string_view name) const { return findName(name) != fields_.end(); }

bool Header::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& v : Values(name)) {
    if (http::HasToken(v, token)) return true;
  }
  return false;
}

std::int64_t DeclaredLength(const Header& header) {
  const FieldValues& values = header.Values("Content-Length");
  return values.empty() ? -1 : ParseContentLength(values.front());
}

}  // namespace platform::http
