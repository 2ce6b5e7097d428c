#include "platform/json/encode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::json {
namespace {

TEST(EncodeStringTest, Escaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Other control bytes, \b and \f included, take the \u form in lowercase.
      {std::string("\x00\x01\x08\x0b\x0c\x1b\x1f", 7), R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"héllo, 世界 😀 \u0085 \ufffd", "\"héllo, 世界 😀 \u0085 \ufffd\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // the neighbours stay raw
      // Each byte outside a valid UTF-8 sequence becomes one \ufffd.
      {"\x80", R"("\ufffd")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                  // truncated sequence
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},             // cut short by ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xc3", R"("\ufffd")"},                            // lead byte at the end
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},            // valid, then a stray lead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeString(c.in), c.want);
  }
}

TEST(EncodeStringTest, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  AppendString(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

TEST(EncodeTextObjectTest, MembersInOrderThenLineFeed) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {EncodeTextObject({}), "{}\n"},
      {EncodeTextObject({{"id", ""}}), "{\"id\":\"\"}\n"},
      {EncodeTextObject({{"z", "1"}, {"a", "2"}, {"m", ""}}), "{\"z\":\"1\",\"a\":\"2\",\"m\":\"\"}\n"},
      {EncodeTextObject({{"k\"<", "v\n&"}}), "{\"k\\\"\\u003c\":\"v\\n\\u0026\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace platform::json
