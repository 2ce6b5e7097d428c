#include "platform/json/decode.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

namespace platform::json {
namespace {

TEST(EqualFoldTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"sessionId", "SessionId", true},
      {"SESSIONID", "sessionid", true},
      {"userName", "UserName", true},
      {"token", "Token", true},
      {"\u017Fession", "Session", true},  // long s
      {"To\u212Aen", "token", true},      // Kelvin sign
      {"tokens", "token", false},
      {"toke", "token", false},
      {"t0ken", "token", false},
      {"[", "{", false},  // differ by 0x20, but are no letters
      {"@", "`", false},
      {"é", "é", true},
      {"É", "é", false},  // non-ASCII letters are not folded
      {"a\xff", "a\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},  // a broken byte is not U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(MatchNameTest, ExactBeforeFolded) {
  static constexpr std::string_view names[] = {"Id", "id", "data"};
  struct Case {
    std::string key;
    std::optional<std::size_t> want;
  } cases[] = {
      {"id", 1},  // exact, although "Id" folds to it and comes first
      {"Id", 0},
      {"ID", 0},  // folded: the first name that matches
      {"DATA", 2},
      {"dat", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(MatchName(c.key, names), c.want);
  }
}

TEST(FindMemberTest, ExactBeforeFolded) {
  const boost::json::object o = boost::json::parse(R"({"token":1,"Token":2,"USERNAME":3})").as_object();
  struct Case {
    std::string name;
    const char* want;  // serialized value; null when no member
  } cases[] = {
      {"Token", "2"},  // exact, although "token" comes first
      {"token", "1"},
      {"UserName", "3"},
      {"SessionId", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value* v = FindMember(o, c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(boost::json::serialize(*v), c.want);
    }
  }
}

TEST(TypeNameTest, Table) {
  struct Case {
    const char* json;
    std::string_view want;
  } cases[] = {
      {"null", "null"},   {"true", "bool"},     {"-1", "number"},   {"18446744073709551615", "number"},
      {"1.5", "number"},  {"\"s\"", "string"},  {"[]", "array"},    {"{}", "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(TypeName(boost::json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace platform::json
