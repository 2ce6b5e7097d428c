/*
 * Checks that a field name gets one spelling whether it comes from Beast's enum or from the text
 * of a parsed head. One test walks the enum against CanonicalHeaderKey; the other parses a whole
 * head and compares it with a header built by Add.
 */
#include "platform/http/field_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/header.hpp"
#include "platform/http/response_parser.hpp"

namespace platform::http {
namespace {
namespace bhttp = boost::beast::http;

// The parser's own spellings are not all canonical ("ETag",
// "WWW-Authenticate"); a name must come out the same whether the parser
// knew it or not.
TEST(CanonicalFieldNameTest, MatchesTheCanonicalFormOfEveryKnownName) {
  EXPECT_EQ(CanonicalFieldName(bhttp::field::unknown), "");
  for (unsigned i = 1; i <= static_cast<unsigned>(bhttp::field::xref); ++i) {
    const auto f = static_cast<bhttp::field>(i);
    // Upper-casing wipes out the parser's own spelling: "ETag" goes in as "ETAG", and both sides
    // must still arrive at "Etag".
    std::string shouted(bhttp::to_string(f));
    for (char& c : shouted) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    ASSERT_EQ(CanonicalFieldName(f), CanonicalHeaderKey(shouted)) << shouted;
  }
}

TEST(CanonicalFieldNameTest, ParsedHeadsKeepKnownAndUnknownNamesAlike) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nETAG: \"e\"\r\nwww-authenticate: Bearer\r\nX-odd-NAME: x\r\n"
      "content-length: 0\r\nx-ODD-name: y\r\n\r\n";
  responseParser parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  Header want;
  want.Add("Etag", "\"e\"");
  want.Add("Www-Authenticate", "Bearer");
  want.Add("X-Odd-Name", "x");
  want.Add("Content-Length", "0");
  // X-Odd-Name comes twice, in two spellings with another field between; both values must gather
  // under one name, x before y.
  want.Add("X-Odd-Name", "y");
  EXPECT_EQ(parser.header(), want);
}

}  // namespace
}  // namespace platform::http
