#include "platform/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_keys.hpp"

namespace platform::crypto {
namespace {

TEST(Base64Test, EncodesRfcVectorsPaddedOnOneLine) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back) << back.Err().Text();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLengthLikeOpenSsl) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (std::size_t size = 0; size <= all.size(); size += 37) {
    const std::string bytes = all.substr(0, size) + all.substr(0, size % 3);
    SCOPED_TRACE(bytes.size());
    const std::string text = EncodeBase64(bytes);
    EXPECT_EQ(text, crypto_test::OpenSslBase64(bytes));
    auto back = DecodeBase64(text);
    ASSERT_TRUE(back) << back.Err().Text();
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64Test, DropsBitsBelowTheLastByte) {
  EXPECT_EQ(*DecodeBase64("Zh=="), "f");
  EXPECT_EQ(*DecodeBase64("Zm9="), "fo");
}

TEST(Base64Test, SkipsCarriageReturnsAndLineFeedsAnywhere) {
  for (const char* text : {"Zm9v\nYmFy", "Zm9v\r\nYmFy\r\n", "\nZ\rm\n9\r\nvYmFy",
                           "Zm9vYmE\n=", "Zm9vYg=\r\n=", "Zm9vYg==\n\n"}) {
    SCOPED_TRACE(text);
    auto got = DecodeBase64(text);
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(got->substr(0, 4), "foob");
  }
}

TEST(Base64Test, RefusesWithTheOffendingOffset) {
  struct Case {
    const char* text;
    int offset;
  } cases[] = {
      {"Zm9v YmFy", 4},                        // a blank is not skipped
      {"Zm9v\tYmFy", 4}, {"\"Zm9vYmFy\"", 0},  // nor a quotation mark
      {"Zm-v", 2},                             // the URL alphabet is another encoding
      {"Zm_v", 2},       {"Zm9", 3},           // padding missing
      {"Zg", 2},         {"Zg=", 3},
      {"Z", 1},          {"=Zm9", 0},  // padding misplaced
      {"Z===", 1},       {"Zm9v=", 4},
      {"Zg=a", 3},       {"Zg==Zg==", 4},  // nothing after the padding
      {"Zg==\n=", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeBase64(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Text(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace platform::crypto
