#include "platform/json/read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <optional>

#include "platform/fmt/fmt.hpp"
#include "platform/fmt/utf8.hpp"

namespace platform::json {

namespace bj = boost::json;

namespace {

// Boost.JSON's default of 32 levels refuses documents that common JSON
// decoders take; 10000 is their usual bound.
constexpr std::size_t kMaxDepth = 10000;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at text[pos], or -1.
long hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  long u = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int d = hexValue(text[i]);
    if (d < 0) return -1;
    u = u * 16 + d;
  }
  return u;
}

// Boost.JSON fails a whole text on a \u escape of an unpaired surrogate
// half, which the grammar allows. Such an escape is rewritten to \ufffd;
// both are six bytes, so the parser's offsets still point into `text`.
// Returns nothing when there is nothing to rewrite.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;  // any other escape, or a backslash that the parser rejects
      continue;
    }
    const long u = hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const long low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

// Replaces each byte that is not part of a valid UTF-8 sequence with U+FFFD.
void replaceInvalidUtf8(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    const fmt::Rune r = fmt::DecodeRune(s, i);
    if (r.valid) {
      out.append(s, i, r.size);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += r.size;
  }
  s = std::move(out);
}

// Builds a Document from the parser's events. Values go onto a value_stack;
// inside a top-level object the stack is restarted for each member, so that
// each member's value is released on its own and the members keep their
// order and their duplicates.
class documentHandler {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  Document& document() { return doc_; }

  bool on_document_begin(bj::error_code&) {
    stack_.reset();
    return true;
  }
  bool on_document_end(bj::error_code&) {
    if (!doc_.IsObject) doc_.Value = stack_.release();
    return true;
  }

  bool on_object_begin(bj::error_code&) {
    if (depth_ == 0) doc_.IsObject = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    --depth_;
    if (depth_ == 0 && doc_.IsObject) return true;
    stack_.push_object(n);
    valueDone();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    --depth_;
    stack_.push_array(n);
    valueDone();
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    replaceInvalidUtf8(text_);
    if (inTopObject()) {
      doc_.Members.push_back(Member{std::move(text_), nullptr});
      stack_.reset();
    } else {
      stack_.push_key(text_);
    }
    text_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    replaceInvalidUtf8(text_);
    stack_.push_string(text_);
    text_.clear();
    valueDone();
    return true;
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    stack_.push_int64(i);
    valueDone();
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    stack_.push_uint64(u);
    valueDone();
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    stack_.push_double(d);
    valueDone();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack_.push_bool(b);
    valueDone();
    return true;
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    valueDone();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // True between the members of the top-level object.
  bool inTopObject() const { return doc_.IsObject && depth_ == 1; }

  // Called when a value is complete; a member of the top-level object is
  // then taken off the stack.
  void valueDone() {
    if (inTopObject()) doc_.Members.back().Value = stack_.release();
  }

  Document doc_;
  bj::value_stack stack_;
  std::size_t depth_ = 0;  // containers open
  std::string text_;       // the string or key being read
};

}  // namespace

errors::Result<Document> ReadDocument(std::string_view text) {
  const std::optional<std::string> rewritten = replaceLoneSurrogates(text);
  const std::string_view input = rewritten ? std::string_view(*rewritten) : text;

  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid UTF-8 in strings is repaired by the handler instead.
  options.allow_invalid_utf8 = true;
  bj::basic_parser<documentHandler> parser(options);
  bj::error_code ec;
  // With more = false the parser stops at the end of the first value and
  // completes a number that ends the text.
  const std::size_t n = parser.write_some(false, input.data(), input.size(), ec);
  if (ec) return fmt::Errorf("json: %s at offset %d", ec.message(), n);
  return std::move(parser.handler().document());
}

errors::Result<bj::value> Read(std::string_view text) {
  errors::Result<Document> doc = ReadDocument(text);
  if (!doc) return doc.Err();
  if (!doc->IsObject) return std::move(doc->Value);
  bj::object object;
  for (Member& m : doc->Members) object.insert_or_assign(m.Key, std::move(m.Value));
  return bj::value(std::move(object));
}

}  // namespace platform::json
