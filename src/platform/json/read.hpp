// The JSON reader: decodes the first JSON value of a text with Boost.JSON.
// Record decoders read a top-level object as its list of members, because
// which member wins depends on the order and the spelling of keys that a
// boost::json::object no longer keeps.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::json {

// One member of an object as written.
struct Member {
  std::string Key;
  boost::json::value Value;
};

// The first JSON value of a text.
struct Document {
  // True when the value is an object; it is then held by Members alone.
  bool IsObject = false;
  // The object's members in the order written; a key written twice appears
  // twice.
  std::vector<Member> Members;
  // The value when it is not an object; null for an object.
  boost::json::value Value;
};

// Decodes the first JSON value of `text`. White space before the value is
// skipped and whatever follows it is ignored, so it is never examined.
//
// Inside strings and keys, each byte that is not part of a valid UTF-8
// sequence and each \u escape of an unpaired surrogate half is read as
// U+FFFD rather than failing the text. Numbers keep Boost.JSON's kinds
// (int64, uint64, double); a number beyond the range of a double is read as
// an infinity (see HasOverflowedNumber). Objects below the top level keep
// one member per key, the later one's value. Nesting is limited to 10000
// levels.
//
// Errors: an empty text, a text that holds no complete JSON value, or a
// first value that breaks the grammar; the text is "json: " and the
// parser's message with the byte offset where it stopped, such as
// "json: syntax error at offset 0".
errors::Result<Document> ReadDocument(std::string_view text);

// As ReadDocument, with a top-level object also folded into one member per
// key, holding the value of the key's last occurrence.
errors::Result<boost::json::value> Read(std::string_view text);

}  // namespace platform::json
