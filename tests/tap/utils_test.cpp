#include "tap/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto/rsa.hpp"
#include "test_keys.hpp"

namespace tap {
namespace {

using ::testing::HasSubstr;

// OpenSSL's PEM writers, for files laid out as other tools write them.
std::string opensslPem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

class ExtractKeyStringFromPemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tap_utils_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& contents) {
    const std::string path = dir_ + "/key" + std::to_string(files_++) + ".pem";
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // The key string that any layout of `key` must give: Base64 of OpenSSL's
  // own PKCS#1 DER.
  static std::string expected(const crypto_test::Pkey& key) {
    return crypto_test::OpenSslBase64(crypto_test::TraditionalDer(key.get()));
  }

  std::string dir_;
  int files_ = 0;
};

TEST_F(ExtractKeyStringFromPemTest, AnyLayoutOfTheKeyGivesTheSameString) {
  const auto& key = crypto_test::TwoPrimeKey();
  const std::string der = crypto_test::TraditionalDer(key.get());
  const std::string bare = opensslPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"as OpenSSL writes it", bare},
      {"comment before BEGIN", "This is my API key.\nDo not share it.\n\n" + bare},
      {"lines of 76", crypto_test::Pem("RSA PRIVATE KEY", der, 76)},
      {"lines of 13", crypto_test::Pem("RSA PRIVATE KEY", der, 13)},
      {"one line", crypto_test::Pem("RSA PRIVATE KEY", der, 10000)},
      {"CR LF", crypto_test::Pem("RSA PRIVATE KEY", der, 64, "\r\n")},
      {"another label", crypto_test::Pem("PRIVATE KEY", der)},
      {"further blocks after it",
       bare + crypto_test::Pem("CERTIFICATE", crypto_test::CertificateDer(key.get()))},
      {"malformed BEGIN section first",
       "-----BEGIN RSA PRIVATE KEY-----\nnot base64\n-----END RSA PRIVATE KEY-----\n" + bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractKeyStringFromPem(write(c.contents));
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(*got, expected(key));
  }
}

TEST_F(ExtractKeyStringFromPemTest, KeyIsEncodedAgainFromItsNumbers) {
  // Wrong stored CRT values come out corrected.
  auto fields = crypto_test::Pkcs1Fields::Of(crypto_test::TwoPrimeKey().get());
  fields.dp = fields.dq = fields.qinv = std::string(1, '\x01');
  auto got = ExtractKeyStringFromPem(write(crypto_test::Pem("RSA PRIVATE KEY", fields.Der())));
  ASSERT_TRUE(got) << got.Err().Text();
  EXPECT_EQ(*got, expected(crypto_test::TwoPrimeKey()));

  // A three-prime key keeps version 1 and its further prime.
  const auto& three = crypto_test::ThreePrimeKey();
  got = ExtractKeyStringFromPem(
      write(crypto_test::Pem("RSA PRIVATE KEY", crypto_test::TraditionalDer(three.get()), 70)));
  ASSERT_TRUE(got) << got.Err().Text();
  EXPECT_EQ(*got, expected(three));
}

TEST_F(ExtractKeyStringFromPemTest, KeyParserErrorsAreReturnedUnchanged) {
  const auto& key = crypto_test::TwoPrimeKey();
  const std::string keyPem =
      crypto_test::Pem("RSA PRIVATE KEY", crypto_test::TraditionalDer(key.get()));
  const std::string cert = crypto_test::CertificateDer(key.get());
  struct Case {
    const char* name;
    std::string contents;
    std::string blockBytes;  // what the parser was given
    const char* mentions;
  } cases[] = {
      {"certificate first, key second", crypto_test::Pem("CERTIFICATE", cert) + keyPem, cert,
       "certificate"},
      {"PKCS#8 key", opensslPem([&](BIO* b) {
         return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
       }),
       crypto_test::Pkcs8Der(key.get()), "PKCS#8"},
      {"EC key", opensslPem([&](BIO* b) {
         return PEM_write_bio_PrivateKey_traditional(b, crypto_test::EcKey().get(), nullptr,
                                                     nullptr, 0, nullptr, nullptr);
       }),
       crypto_test::TraditionalDer(crypto_test::EcKey().get()), "EC"},
      {"key garbled", crypto_test::Pem("RSA PRIVATE KEY", "garbage"), "garbage", "asn1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractKeyStringFromPem(write(c.contents));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.Err().Text(), HasSubstr(c.mentions));
    EXPECT_EQ(got.Err().Text(), platform::crypto::DecodePKCS1PrivateKey(c.blockBytes).Err().Text());
  }
}

TEST_F(ExtractKeyStringFromPemTest, KeyEncipheredUnderAPassPhraseIsRefused) {
  const auto& key = crypto_test::TwoPrimeKey();
  static char phrase[] = "pass phrase";
  const std::string pem = opensslPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<unsigned char*>(phrase),
                                                sizeof phrase - 1, nullptr, nullptr);
  });
  ASSERT_THAT(pem, HasSubstr("DEK-Info"));
  auto got = ExtractKeyStringFromPem(write(pem));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.Err().Text(), HasSubstr("asn1: "));
}

TEST_F(ExtractKeyStringFromPemTest, FileAndPemFailuresNameThePath) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing file", dir_ + "/absent.pem",
       "open " + dir_ + "/absent.pem: no such file or directory"},
      {"directory", dir_, "read " + dir_ + ": is a directory"},
      {"empty file", write(""), "no PEM data found in " + dir_ + "/key0.pem"},
      {"no BEGIN line", write("MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"),
       "no PEM data found in " + dir_ + "/key1.pem"},
      {"only a malformed block", write("-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"),
       "no PEM data found in " + dir_ + "/key2.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractKeyStringFromPem(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Text(), c.error);
  }
}

}  // namespace
}  // namespace tap
