// Helpers for decoding records from JSON: matching member keys to field
// names, and naming the type of a value in error texts.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace platform::json {

// True when `a` and `b` are equal ignoring case. Case folding covers the
// ASCII letters and the two non-ASCII characters that fold onto them,
// U+017F (long s, with s and S) and U+212A (Kelvin sign, with k and K); this
// is exact Unicode simple case folding whenever one side is ASCII, as field
// names are. Other non-ASCII characters must be equal.
bool EqualFold(std::string_view a, std::string_view b);

// The index in `names` of the field that a member with `key` fills: the
// name equal to `key`, else the first name equal to it ignoring case
// (EqualFold); nothing when none matches.
std::optional<std::size_t> MatchName(std::string_view key, std::span<const std::string_view> names);

// The value of the member of `object` whose key is `name`, else of a member
// whose key equals `name` ignoring case (EqualFold; the first such member in
// the object's order); null when there is none. The pointer is valid while
// `object` is unchanged.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view name);

// The JSON type of a value for error texts: "null", "bool", "number",
// "string", "array" or "object".
std::string_view TypeName(const boost::json::value& value);

// True when `value` holds, at any depth, a number that was beyond the range
// of a double when read (the reader keeps it as an infinity).
bool HasOverflowedNumber(const boost::json::value& value);

}  // namespace platform::json
