#include "api_keys/key_string.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/crypto/base64.hpp"
#include "test_keys.hpp"

namespace api_keys {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The process-wide logger writes its files under TMPDIR; keep them out of
// the shared temporary directory.
class KeyStringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "key_string_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logDir_ = new std::string(pattern);
    ::setenv("TMPDIR", logDir_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*logDir_);
    delete logDir_;
  }

  // The key string of OpenSSL's PKCS#1 DER of `key`.
  static std::string keyString(const crypto_test::Pkey& key) {
    return crypto_test::OpenSslBase64(crypto_test::TraditionalDer(key.get()));
  }

  static std::string* logDir_;
};
std::string* KeyStringTest::logDir_ = nullptr;

TEST_F(KeyStringTest, DecodesTheKeyWhateverTheLineBreaks) {
  const std::string one = keyString(crypto_test::TwoPrimeKey());
  std::string lf, crlf;
  for (std::size_t i = 0; i < one.size(); i += 64) {
    lf += one.substr(i, 64) + "\n";
    crlf += one.substr(i, 64) + "\r\n";
  }
  for (const auto& text : {one, lf, crlf}) {
    SCOPED_TRACE(text.size());
    testing::internal::CaptureStderr();
    auto key = DecodeKeyString(text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(key) << key.Err().Text();
    EXPECT_EQ(platform::crypto::EncodeBase64(platform::crypto::EncodePKCS1PrivateKey(*key)), one);
  }

  auto three = DecodeKeyString(keyString(crypto_test::ThreePrimeKey()));
  ASSERT_TRUE(three) << three.Err().Text();
  EXPECT_EQ(three->Primes.size(), 3u);
}

TEST_F(KeyStringTest, FailuresReturnFixedTextsAndLogTheCause) {
  const std::string good = keyString(crypto_test::TwoPrimeKey());
  struct Case {
    const char* name;
    std::string text;
    const char* error;
    std::string logged;  // the message of the error line
  } cases[] = {
      {"space inside", good.substr(0, 8) + " " + good.substr(8), "failed decoding private key",
       "failed decoding private key: illegal base64 data at input byte 8"},
      {"in quotation marks", "\"" + good + "\"", "failed decoding private key",
       "failed decoding private key: illegal base64 data at input byte 0"},
      {"padding missing", good.substr(0, good.size() - 1), "failed decoding private key",
       "failed decoding private key: illegal base64 data at input byte " +
           std::to_string(good.size() - 1)},
      {"Base64 of text", platform::crypto::EncodeBase64("not a key"),
       "failed converting to private key", "failed converting to private key: asn1: "},
      {"Base64 of a PKCS#8 key",
       platform::crypto::EncodeBase64(crypto_test::Pkcs8Der(crypto_test::TwoPrimeKey().get())),
       "failed converting to private key", "failed converting to private key: rsa: not a PKCS#1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    auto key = DecodeKeyString(c.text);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.Err().Text(), c.error);
    // One error line, from this package, with the cause after the fixed text.
    EXPECT_THAT(logged, MatchesRegex("E[0-9]{4} [^\n]* key_string\\.cpp:[0-9]+\\] [^\n]*\n"));
    EXPECT_THAT(logged, HasSubstr("] " + c.logged));
  }
}

}  // namespace
}  // namespace api_keys
