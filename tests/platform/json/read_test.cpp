/*
 * Checks what Read and ReadDocument make of the first JSON value in a text, and which error they
 * report when there is none. Values are compared by serializing them again, errors by their text.
 * Both readers ignore what follows the value; they differ on objects, where ReadDocument lists the
 * top-level members one by one and Read gives a single folded value.
 */
#include "platform/json/read.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "platform/json/decode.hpp"

namespace platform::json {
namespace {

TEST(ReadTest, FirstValueOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{\"a\":1}", R"({"a":1})"},
      {" \t\r\n{\"a\":[true,null]}", R"({"a":[true,null]})"},
      {"{\"a\":1} trailing garbage", R"({"a":1})"},
      {"{}{}", "{}"},
      {"[1,2] ]", "[1,2]"},
      {"\"s\"<html>", R"("s")"},
      {"123abc", "123"},   // a number ends at the first byte that cannot continue it
      {"-1.5", "-1.5E0"},  // a number that ends the text is complete
      {"null x", "null"},
      {"true false", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    errors::Result<boost::json::value> v = Read(c.in);
    ASSERT_TRUE(v.Ok()) << v.Err().Text();
    EXPECT_EQ(boost::json::serialize(*v), c.want);
  }
}

// An empty want asks only for the "json: " prefix, leaving the wording and offset open. Where the
// input just stops, the offset is its length: {"data": takes 8 bytes and {"token": takes 9, hence
// 17.
TEST(ReadTest, NoJsonFails) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "json: incomplete JSON at offset 0"},
      {" \n ", "json: incomplete JSON at offset 3"},
      {"<html><body>502 Bad Gateway</body></html>", "json: syntax error at offset 0"},
      {"{\"data\":{\"token\":", "json: incomplete JSON at offset 17"},
      {"[1,", ""},
      {"tru", ""},
      {"{\"a\" 1}", ""},
      {"\"unterminated", ""},
      {"{\"a\":1,}", ""},        // no trailing commas
      {"// c\n{}", ""},          // no comments
      {"\"\\u12\"", ""},         // short \u escape
      {"\"tab\tinside\"", ""},   // raw control byte in a string
      {"\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    errors::Result<Document> doc = ReadDocument(c.in);
    ASSERT_FALSE(doc.Ok());
    if (c.want.empty()) {
      EXPECT_EQ(doc.Err().Text().rfind("json: ", 0), 0u) << doc.Err().Text();
    } else {
      EXPECT_EQ(doc.Err().Text(), c.want);
    }
  }
}

TEST(ReadDocumentTest, TopLevelObjectKeepsOrderAndDuplicates) {
  errors::Result<Document> doc = ReadDocument(R"({"b":1,"a":{"x":1,"x":2},"B":null,"b":"last"} junk)");
  ASSERT_TRUE(doc.Ok()) << doc.Err().Text();
  ASSERT_TRUE(doc->IsObject);
  // For an object the content is in Members, and Value stays null.
  EXPECT_TRUE(doc->Value.is_null());
  struct Want {
    const char* key;
    const char* value;
  } want[] = {{"b", "1"}, {"a", R"({"x":2})"}, {"B", "null"}, {"b", R"("last")"}};
  // Four members, since both "b" entries are kept and "B" is a different key. Only the top level
  // keeps duplicates: inside "a" the two "x" members fold to the later value, 2.
  ASSERT_EQ(doc->Members.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc->Members[i].Key, want[i].key);
    EXPECT_EQ(boost::json::serialize(doc->Members[i].Value), want[i].value);
  }

  // Folded: one member per key, the later value.
  errors::Result<boost::json::value> v = Read(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.Ok());
  // The later value takes the place of the first occurrence, so "b" still comes before "a".
  EXPECT_EQ(boost::json::serialize(*v), R"({"b":3,"a":2})");
}

TEST(ReadDocumentTest, EmptyObjectAndOtherValues) {
  errors::Result<Document> empty = ReadDocument(" {} ");
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->IsObject);
  EXPECT_TRUE(empty->Members.empty());

  errors::Result<Document> array = ReadDocument(R"([{"a":1},"s"])");
  ASSERT_TRUE(array.Ok());
  EXPECT_FALSE(array->IsObject);
  EXPECT_TRUE(array->Members.empty());
  EXPECT_EQ(boost::json::serialize(array->Value), R"([{"a":1},"s"])");
}

TEST(ReadTest, BrokenTextInStringsReadsAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[\"a\xff" "b\"]", "a\ufffd" "b"},
      {"[\"\xe2\x82\"]", "\ufffd\ufffd"},
      {"[\"\xed\xa0\x80\"]", "\ufffd\ufffd\ufffd"},
      {R"(["\ud800"])", "\ufffd"},
      {R"(["\udc00x"])", "\ufffdx"},
      {R"(["\ud800\u0041"])", "\ufffdA"},
      {R"(["\uD800\uD83D\uDE00"])", "\ufffd😀"},  // lone half, then a pair
      {R"(["\ud83d\ude00"])", "😀"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, not an escape
      {R"(["\"\ud800"])", "\"\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    errors::Result<boost::json::value> v = Read(c.in);
    ASSERT_TRUE(v.Ok()) << v.Err().Text();
    EXPECT_EQ(std::string(v->as_array().at(0).as_string()), c.want);
  }

  // Keys too, at the top level and below it.
  errors::Result<Document> doc = ReadDocument("{\"k\xff\":{\"\\udfff\":1}}");
  ASSERT_TRUE(doc.Ok()) << doc.Err().Text();
  ASSERT_EQ(doc->Members.size(), 1u);
  EXPECT_EQ(doc->Members[0].Key, "k\ufffd");
  EXPECT_TRUE(doc->Members[0].Value.as_object().contains("\ufffd"));
}

TEST(ReadTest, ErrorOffsetsSurviveRepairs) {
  // Offsets count bytes of the text as passed in. The bracket is byte 0, the quote 1, the escape 2
  // to 7, then quote, comma and space, so x is byte 11, whatever the escape was replaced with.
  errors::Result<Document> doc = ReadDocument(R"(["\ud800", x])");
  ASSERT_FALSE(doc.Ok());
  EXPECT_EQ(doc.Err().Text(), "json: syntax error at offset 11");
}

TEST(ReadTest, DeepNestingAccepted) {
  const int depth = 200;  // well past Boost.JSON's default limit of 32
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_TRUE(Read(text).Ok());
  EXPECT_TRUE(ReadDocument("{\"a\":" + text + "}").Ok());
}

TEST(ReadTest, NumberBeyondDoubleReadsAsInfinity) {
  // 1e400 exceeds the largest double, about 1.8e308, and is found although it sits in an array
  // inside the object. The value of "c" is 2^64, one more than a 64-bit unsigned integer holds but
  // well within a double.
  errors::Result<boost::json::value> v = Read(R"({"a":[1e400],"b":1e-400,"c":18446744073709551616})");
  ASSERT_TRUE(v.Ok()) << v.Err().Text();
  EXPECT_TRUE(HasOverflowedNumber(*v));
  EXPECT_FALSE(HasOverflowedNumber(v->as_object().at("b")));  // underflow is 0
  EXPECT_FALSE(HasOverflowedNumber(v->as_object().at("c")));
}

}  // namespace
}  // namespace platform::json
