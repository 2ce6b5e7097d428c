#include "platform/json/first_value.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cstdint>
#include <string>

namespace platform::json {

namespace bj = boost::json;

namespace {

// Keeps nothing: only where the value ends is wanted.
struct ignoreAll {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options options() {
  bj::parse_options o;
  o.max_depth = 10000;  // as ReadDocument
  o.allow_invalid_utf8 = true;
  return o;
}

// Two six-byte escapes (a surrogate half and the one after it) and the byte
// where the parser stopped.
constexpr std::size_t kEscapeWindow = 13;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the last kEscapeWindow bytes of `text` hold a backslash-u escape of a
// UTF-16 surrogate half (D800-DFFF).
bool escapedSurrogateNearEnd(std::string_view text) {
  text = text.substr(text.size() - std::min(text.size(), kEscapeWindow));
  for (std::size_t i = 0; i + 3 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        isHex(text[i + 3]) && !(text[i + 3] >= '0' && text[i + 3] <= '7'))
      return true;
  }
  return false;
}

}  // namespace

struct FirstValueEnd::parser : bj::basic_parser<ignoreAll> {
  parser() : bj::basic_parser<ignoreAll>(options()) {}
};

FirstValueEnd::FirstValueEnd() : parser_(std::make_unique<parser>()) {}

FirstValueEnd::~FirstValueEnd() = default;

bool FirstValueEnd::Feed(std::string_view piece) {
  if (settled_ || wholeText_ || piece.empty()) return settled_;
  bj::error_code ec;
  const std::size_t n = parser_->write_some(true, piece.data(), piece.size(), ec);
  // Where the parser stopped, with the bytes before it that may belong to
  // the same escape.
  std::string recent = tail_;
  recent.append(piece.substr(0, std::min(piece.size(), n + 1)));
  if (ec && escapedSurrogateNearEnd(recent)) {
    // ReadDocument reads an escaped lone surrogate half as U+FFFD where
    // this parser gives up: only the whole text can tell.
    wholeText_ = true;
    return false;
  }
  settled_ = ec || parser_->done();
  tail_ = recent.substr(recent.size() - std::min(recent.size(), kEscapeWindow));
  return settled_;
}

}  // namespace platform::json
