// The JSON writer for the bodies the system sends: flat objects of text
// members, written byte for byte the same way every time, with HTML-safe
// string escaping and a trailing line feed.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace platform::json {

// One member of a flat object whose value is text. Borrows both views.
struct TextMember {
  std::string_view Key;
  std::string_view Value;
};

// Appends `text` to `out` as a JSON string, quotation marks included:
// `"` and `\` take a backslash; LF, CR and TAB become \n, \r and \t; every
// other byte below 0x20 becomes \u00xx (lowercase hex); `<`, `>` and `&`
// become \u003c, \u003e and \u0026; U+2028 and U+2029 become \u2028 and
// \u2029; each byte that is not part of a valid UTF-8 sequence becomes
// \ufffd; everything else, DEL and all other non-ASCII characters included,
// is copied unchanged.
void AppendString(std::string& out, std::string_view text);

// `text` as a JSON string; see AppendString.
std::string EncodeString(std::string_view text);

// The object of `members`, in the given order and with no white space,
// followed by one LF. Keys and values are escaped as by AppendString; an
// empty value is written as "".
std::string EncodeTextObject(std::span<const TextMember> members);
std::string EncodeTextObject(std::initializer_list<TextMember> members);

}  // namespace platform::json
