#include "platform/json/first_value.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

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

}  // namespace

struct FirstValueEnd::parser : bj::basic_parser<ignoreAll> {
  parser() : bj::basic_parser<ignoreAll>(options()) {}
};

FirstValueEnd::FirstValueEnd() : parser_(std::make_unique<parser>()) {}

FirstValueEnd::~FirstValueEnd() = default;

bool FirstValueEnd::Feed(std::string_view piece) {
  if (settled_ || piece.empty()) return settled_;
  bj::error_code ec;
  parser_->write_some(true, piece.data(), piece.size(), ec);
  // ReadDocument reads an escaped lone surrogate half as U+FFFD where this
  // parser gives up: only the whole text can tell.
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) return false;
  settled_ = ec || parser_->done();
  return settled_;
}

}  // namespace platform::json
