#include "platform/crypto/pem.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_keys.hpp"

namespace platform::crypto {
namespace {

using namespace std::string_literals;

// Bytes whose Base64 needs padding, so that misplaced padding shows.
const std::string kBytes = "\x00\x01\xfe\xffsome bytes of a block, long enough to wrap"s;
const std::string kGood = crypto_test::Pem("GOOD", kBytes);

TEST(PemTest, FindsTheFirstBlockAndReturnsTheRest) {
  const std::string text =
      "leading words\n" + kGood + "between\n" + crypto_test::Pem("SECOND", "2") + "tail";
  auto first = DecodePem(text);
  ASSERT_TRUE(first.Block);
  EXPECT_EQ(first.Block->Type, "GOOD");
  EXPECT_TRUE(first.Block->Headers.empty());
  EXPECT_EQ(first.Block->Bytes, kBytes);
  EXPECT_EQ(first.Rest, "between\n" + crypto_test::Pem("SECOND", "2") + "tail");

  auto second = DecodePem(first.Rest);
  ASSERT_TRUE(second.Block);
  EXPECT_EQ(second.Block->Type, "SECOND");
  EXPECT_EQ(second.Rest, "tail");
  EXPECT_FALSE(DecodePem(second.Rest).Block);
}

TEST(PemTest, LayoutDoesNotChangeTheBlock) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"lines of 64", crypto_test::Pem("GOOD", kBytes, 64)},
      {"lines of 1", crypto_test::Pem("GOOD", kBytes, 1)},
      {"one line", crypto_test::Pem("GOOD", kBytes, 1000)},
      {"CR LF", crypto_test::Pem("GOOD", kBytes, 16, "\r\n")},
      {"comment before", "# my key\r\n\n" + kGood},
      {"no line end after END", kGood.substr(0, kGood.size() - 1)},
      {"blanks after boundaries and lines", "-----BEGIN GOOD----- \n" +
                                                crypto_test::OpenSslBase64(kBytes) +
                                                "\t\n-----END GOOD-----  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodePem(c.text);
    ASSERT_TRUE(got.Block);
    EXPECT_EQ(got.Block->Type, "GOOD");
    EXPECT_EQ(got.Block->Bytes, kBytes);
    EXPECT_EQ(got.Rest, "");
    // The empty rest is the end of the text, not a view of nothing.
    EXPECT_EQ(got.Rest.data(), c.text.data() + c.text.size());
  }
}

TEST(PemTest, RecordsHeadersBeforeTheBlankLine) {
  const std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\r\n"
      "Proc-Type: 4,ENCRYPTED\r\n"
      "DEK-Info: AES-128-CBC,00FF\r\n"
      "Comment: folded\r\n"
      "  onto two lines\r\n"
      "\r\n" +
      crypto_test::OpenSslBase64(kBytes) + "\r\n-----END RSA PRIVATE KEY-----\r\n";
  auto got = DecodePem(text);
  ASSERT_TRUE(got.Block);
  EXPECT_EQ(got.Block->Type, "RSA PRIVATE KEY");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Proc-Type", "4,ENCRYPTED"},
      {"DEK-Info", "AES-128-CBC,00FF"},
      {"Comment", "folded onto two lines"},
  };
  EXPECT_EQ(got.Block->Headers, want);
  EXPECT_EQ(got.Block->Bytes, kBytes);
}

TEST(PemTest, SkipsMalformedSectionsForTheNextBlock) {
  const std::string body = crypto_test::OpenSslBase64(kBytes) + "\n";
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"END label differs", "-----BEGIN A-----\n" + body + "-----END B-----\n"},
      {"body not Base64", "-----BEGIN A-----\n" + body + "not base64!\n-----END A-----\n"},
      {"padding inside the body", "-----BEGIN A-----\nZg==\nZg==\n-----END A-----\n"},
      {"header without blank line",
       "-----BEGIN A-----\nName: value\n" + body + "-----END A-----\n"},
      {"BEGIN without closing dashes", "-----BEGIN A\n" + body + "-----END A-----\n"},
      {"END line with text after it", "-----BEGIN A-----\n" + body + "-----END A----- x\n"},
      {"BEGIN not at a line start", "x-----BEGIN A-----\n" + body + "-----END A-----\n"},
      {"END missing, next BEGIN inside", "-----BEGIN A-----\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.bad + kGood + "after";
    auto got = DecodePem(text);
    ASSERT_TRUE(got.Block);
    EXPECT_EQ(got.Block->Type, "GOOD");
    EXPECT_EQ(got.Block->Bytes, kBytes);
    EXPECT_EQ(got.Rest, "after");
    EXPECT_FALSE(DecodePem(c.bad).Block);
  }
}

TEST(PemTest, NoBlockLeavesTheTextAsRest) {
  for (const std::string text :
       {"", "\n", "just words\n", "-----BEGIN A-----\nZm9v\n", "-----END A-----\n"}) {
    SCOPED_TRACE(text);
    auto got = DecodePem(text);
    EXPECT_FALSE(got.Block);
    EXPECT_EQ(got.Rest, text);
  }
}

TEST(PemTest, DecodesAllBlocksInOrder) {
  const std::string text = "a\n" + crypto_test::Pem("ONE", "1") + "-----BEGIN BAD-----\n!\n" +
                           crypto_test::Pem("TWO", "22", 1, "\r\n") + "b\n" +
                           crypto_test::Pem("THREE", "333");
  auto blocks = DecodeAllPem(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Type, "ONE");
  EXPECT_EQ(blocks[1].Type, "TWO");
  EXPECT_EQ(blocks[1].Bytes, "22");
  EXPECT_EQ(blocks[2].Bytes, "333");
}

}  // namespace
}  // namespace platform::crypto
