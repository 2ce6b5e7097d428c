#include "platform/crypto/rsa.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>

#include "test_keys.hpp"

namespace platform::crypto {
namespace {

using namespace std::string_literals;
using crypto_test::Pkcs1Fields;
using ::testing::HasSubstr;

// The INTEGER content of `a` plus `b` (both non-negative).
std::string plus(std::string_view a, const BIGNUM* b) {
  auto sum = crypto_test::Bn(a);
  BN_add(sum.get(), sum.get(), b);
  return crypto_test::IntegerContent(sum.get());
}

std::string plus(std::string_view a, long long b) {
  auto small = crypto_test::Bn(crypto_test::IntegerContent(b));
  return plus(a, small.get());
}

// (p - 1) * (q - 1) of a two-prime key.
crypto_test::BnPtr phi(const Pkcs1Fields& f) {
  auto p = crypto_test::Bn(f.p), q = crypto_test::Bn(f.q);
  crypto_test::BnPtr out(BN_new(), BN_clear_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_sub_word(p.get(), 1);
  BN_sub_word(q.get(), 1);
  BN_mul(out.get(), p.get(), q.get(), ctx.get());
  return out;
}

std::string encryptOaep(EVP_PKEY* key, std::string_view message, const EVP_MD* md) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  std::size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, message.size()) <= 0) {
    ADD_FAILURE() << "encryption setup failed";
    return {};
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                       message.size()) <= 0) {
    ADD_FAILURE() << "encryption failed";
  }
  out.resize(size);
  return out;
}

class RsaTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL error queue left filled"; }

  static RsaPrivateKey decoded(const crypto_test::Pkey& key) {
    auto got = DecodePKCS1PrivateKey(crypto_test::TraditionalDer(key.get()));
    EXPECT_TRUE(got) << got.Err().Text();
    return got ? *got : RsaPrivateKey{};
  }
};

TEST_F(RsaTest, DecodesGeneratedKeysAndEncodesThemByteForByteLikeOpenSsl) {
  struct Case {
    const char* name;
    const crypto_test::Pkey& key;
    std::size_t primes;
    std::string version;
  } cases[] = {
      {"two primes", crypto_test::TwoPrimeKey(), 2, "\x02\x01\x00"s},
      {"three primes", crypto_test::ThreePrimeKey(), 3, "\x02\x01\x01"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = crypto_test::TraditionalDer(c.key.get());
    ASSERT_EQ(der.substr(4, 3), c.version);  // OpenSSL's own choice of version
    auto key = DecodePKCS1PrivateKey(der);
    ASSERT_TRUE(key) << key.Err().Text();
    EXPECT_EQ(key->PublicExponent, 65537);
    EXPECT_EQ(key->Modulus.size(), 128u);
    EXPECT_EQ(key->Primes.size(), c.primes);
    EXPECT_EQ(key->Exponents.size(), c.primes);
    EXPECT_EQ(key->Coefficients.size(), c.primes - 1);
    EXPECT_EQ(EncodePKCS1PrivateKey(*key), der);
    ASSERT_TRUE(key->Key);
    EXPECT_EQ(EVP_PKEY_get_bits(key->Key.get()), 1024);
  }
}

TEST_F(RsaTest, StoredCrtValuesAreIgnoredAndRecomputed) {
  const auto two = Pkcs1Fields::Of(crypto_test::TwoPrimeKey().get());
  const auto three = Pkcs1Fields::Of(crypto_test::ThreePrimeKey().get());
  struct Case {
    const char* name;
    const crypto_test::Pkey& key;
    std::function<void(Pkcs1Fields&)> spoil;
  } cases[] = {
      {"exponent1 one", crypto_test::TwoPrimeKey(), [](Pkcs1Fields& f) { f.dp = "\x01"; }},
      {"exponent2 negative", crypto_test::TwoPrimeKey(),
       [](Pkcs1Fields& f) { f.dq = crypto_test::Negated(f.dq); }},
      {"coefficient plus one", crypto_test::TwoPrimeKey(),
       [](Pkcs1Fields& f) { f.qinv = plus(f.qinv, 1); }},
      {"all zero", crypto_test::TwoPrimeKey(),
       [](Pkcs1Fields& f) { f.dp = f.dq = f.qinv = "\x00"s; }},
      {"exponents swapped", crypto_test::TwoPrimeKey(),
       [](Pkcs1Fields& f) { std::swap(f.dp, f.dq); }},
      {"third prime's values zero", crypto_test::ThreePrimeKey(),
       [](Pkcs1Fields& f) { f.others[0][1] = f.others[0][2] = "\x00"s; }},
      {"third prime's coefficient is the first one", crypto_test::ThreePrimeKey(),
       [](Pkcs1Fields& f) { f.others[0][2] = f.qinv; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkcs1Fields f = Pkcs1Fields::Of(c.key.get());
    c.spoil(f);
    auto key = DecodePKCS1PrivateKey(f.Der());
    ASSERT_TRUE(key) << key.Err().Text();
    EXPECT_EQ(EncodePKCS1PrivateKey(*key), crypto_test::TraditionalDer(c.key.get()));
  }
}

TEST_F(RsaTest, PrimesInEitherOrderGiveAWorkingKey) {
  Pkcs1Fields f = Pkcs1Fields::Of(crypto_test::TwoPrimeKey().get());
  std::swap(f.p, f.q);  // stored CRT values now belong to the other order
  auto key = DecodePKCS1PrivateKey(f.Der());
  ASSERT_TRUE(key) << key.Err().Text();
  EXPECT_EQ(key->Primes[0], f.p.substr(f.p[0] == '\0' ? 1 : 0));

  // Encoding keeps the order and brings CRT values that belong to it.
  const std::string der = EncodePKCS1PrivateKey(*key);
  EXPECT_NE(der, crypto_test::TraditionalDer(crypto_test::TwoPrimeKey().get()));
  auto again = DecodePKCS1PrivateKey(der);
  ASSERT_TRUE(again) << again.Err().Text();
  EXPECT_EQ(EncodePKCS1PrivateKey(*again), der);

  const std::string secret = "decrypts with swapped primes";
  auto plain =
      DecryptOAEP(*key, encryptOaep(crypto_test::TwoPrimeKey().get(), secret, EVP_sha256()));
  ASSERT_TRUE(plain) << plain.Err().Text();
  EXPECT_EQ(*plain, secret);
}

TEST_F(RsaTest, AcceptanceRules) {
  const auto original = Pkcs1Fields::Of(crypto_test::TwoPrimeKey().get());
  const auto phiN = phi(original);
  // A public exponent at the top of its range, with its matching private one.
  const auto largestE = [&phiN](Pkcs1Fields& f) {
    f.e = crypto_test::IntegerContent(0x7FFFFFFFLL);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    crypto_test::BnPtr d(BN_mod_inverse(nullptr, crypto_test::Bn(f.e).get(), phiN.get(), ctx.get()),
                         BN_clear_free);
    ASSERT_TRUE(d);
    f.d = crypto_test::IntegerContent(d.get());
  };

  struct Case {
    const char* name;
    std::function<void(Pkcs1Fields&)> change;
    const char* error;  // empty when accepted
  } cases[] = {
      {"as generated", [](Pkcs1Fields&) {}, ""},
      {"version 1 with two primes", [](Pkcs1Fields& f) { f.version = "\x01"; }, ""},
      {"version 2", [](Pkcs1Fields& f) { f.version = "\x02"; }, "version"},
      {"version -1", [](Pkcs1Fields& f) { f.version = "\xff"; }, "version"},
      {"public exponent 2^31 - 1", largestE, ""},
      {"public exponent 2^31",
       [&](Pkcs1Fields& f) {
         largestE(f);
         f.e = crypto_test::IntegerContent(0x80000000LL);
       },
       "public exponent"},
      {"public exponent 1", [](Pkcs1Fields& f) { f.e = "\x01"; }, "public exponent"},
      {"public exponent 0", [](Pkcs1Fields& f) { f.e = "\x00"s; }, "public exponent"},
      {"public exponent negative", [](Pkcs1Fields& f) { f.e = crypto_test::Negated(f.e); },
       "public exponent"},
      {"public exponent as large as the modulus", [](Pkcs1Fields& f) { f.e = f.n; },
       "public exponent"},
      {"modulus zero", [](Pkcs1Fields& f) { f.n = "\x00"s; }, "modulus"},
      {"modulus negative", [](Pkcs1Fields& f) { f.n = crypto_test::Negated(f.n); }, "modulus"},
      {"modulus not the product", [](Pkcs1Fields& f) { f.n = plus(f.n, 2); }, "product"},
      {"private exponent zero", [](Pkcs1Fields& f) { f.d = "\x00"s; }, "private exponent"},
      {"private exponent negative", [](Pkcs1Fields& f) { f.d = crypto_test::Negated(f.d); },
       "private exponent"},
      {"private exponent plus one", [](Pkcs1Fields& f) { f.d = plus(f.d, 1); }, "d * e"},
      {"private exponent plus (p-1)(q-1)", [&phiN](Pkcs1Fields& f) { f.d = plus(f.d, phiN.get()); },
       ""},
      {"both primes negative, product still the modulus",
       [](Pkcs1Fields& f) {
         f.p = crypto_test::Negated(f.p);
         f.q = crypto_test::Negated(f.q);
       },
       "invalid prime"},
      {"prime zero", [](Pkcs1Fields& f) { f.q = "\x00"s; }, "invalid prime"},
      {"primes 1 and the modulus",
       [](Pkcs1Fields& f) {
         f.p = f.n;
         f.q = "\x01";
       },
       "invalid prime"},
      {"primes equal, exponents matching",
       [](Pkcs1Fields& f) {
         auto p = crypto_test::Bn(f.p), e = crypto_test::Bn(f.e);
         crypto_test::BnPtr n(BN_new(), BN_clear_free), d(BN_new(), BN_clear_free);
         std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
         BN_sqr(n.get(), p.get(), ctx.get());
         BN_sub_word(p.get(), 1);
         BN_mod_inverse(d.get(), e.get(), p.get(), ctx.get());
         f.q = f.p;
         f.n = crypto_test::IntegerContent(n.get());
         f.d = crypto_test::IntegerContent(d.get());
       },
       "coprime"},
      {"further prime 1",
       [](Pkcs1Fields& f) {
         f.version = "\x01";
         f.others.push_back({"\x01", "\x00"s, "\x00"s});
       },
       "invalid prime"},
      {"further prime makes the product too large",
       [](Pkcs1Fields& f) {
         f.version = "\x01";
         f.others.push_back({"\x03", "\x01", "\x01"});
       },
       "product"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkcs1Fields f = original;
    c.change(f);
    auto key = DecodePKCS1PrivateKey(f.Der());
    if (*c.error == '\0') {
      ASSERT_TRUE(key) << key.Err().Text();
      // Encoding again is stable, and two primes always make version 0.
      const std::string der = EncodePKCS1PrivateKey(*key);
      EXPECT_EQ(der.substr(4, 3), "\x02\x01\x00"s);
      auto again = DecodePKCS1PrivateKey(der);
      ASSERT_TRUE(again) << again.Err().Text();
      EXPECT_EQ(EncodePKCS1PrivateKey(*again), der);
    } else {
      ASSERT_FALSE(key);
      EXPECT_THAT(key.Err().Text(), HasSubstr(c.error));
      EXPECT_THAT(key.Err().Text(), ::testing::StartsWith("rsa: "));
    }
  }
}

TEST_F(RsaTest, ThreePrimeRulesCoverTheFurtherPrime) {
  const auto original = Pkcs1Fields::Of(crypto_test::ThreePrimeKey().get());
  struct Case {
    const char* name;
    std::function<void(Pkcs1Fields&)> change;
    const char* error;
  } cases[] = {
      {"version 0 is still accepted", [](Pkcs1Fields& f) { f.version = "\x00"s; }, ""},
      {"third prime dropped", [](Pkcs1Fields& f) { f.omitOthers = true; }, "product"},
      {"third prime negative",
       [](Pkcs1Fields& f) { f.others[0][0] = crypto_test::Negated(f.others[0][0]); },
       "invalid prime"},
      {"third prime off by two", [](Pkcs1Fields& f) { f.others[0][0] = plus(f.others[0][0], 2); },
       "product"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pkcs1Fields f = original;
    c.change(f);
    auto key = DecodePKCS1PrivateKey(f.Der());
    if (*c.error == '\0') {
      ASSERT_TRUE(key) << key.Err().Text();
      EXPECT_EQ(EncodePKCS1PrivateKey(*key),
                crypto_test::TraditionalDer(crypto_test::ThreePrimeKey().get()));
    } else {
      ASSERT_FALSE(key);
      EXPECT_THAT(key.Err().Text(), HasSubstr(c.error));
    }
  }
}

TEST_F(RsaTest, RefusesDerThatIsNotExactlyOneStrictRsaPrivateKey) {
  using crypto_test::Tlv;
  const auto f = Pkcs1Fields::Of(crypto_test::TwoPrimeKey().get());
  const auto f3 = Pkcs1Fields::Of(crypto_test::ThreePrimeKey().get());
  std::string integers;
  for (const auto* field : {&f.version, &f.n, &f.e, &f.d, &f.p, &f.q, &f.dp, &f.dq, &f.qinv}) {
    integers += Tlv(0x02, *field);
  }
  const std::string good = Tlv(0x30, integers);
  ASSERT_TRUE(DecodePKCS1PrivateKey(good));
  const std::string info = Tlv(0x02, f3.others[0][0]) + Tlv(0x02, f3.others[0][1]);
  std::string integers3;
  for (const auto* field :
       {&f3.version, &f3.n, &f3.e, &f3.d, &f3.p, &f3.q, &f3.dp, &f3.dq, &f3.qinv}) {
    integers3 += Tlv(0x02, *field);
  }
  // The modulus with a needless leading zero byte.
  std::string padded = integers;
  const std::size_t at = Tlv(0x02, f.version).size();
  padded.replace(at, Tlv(0x02, f.n).size(), Tlv(0x02, "\x00"s + f.n));

  struct Case {
    const char* name;
    std::string der;
    const char* error;
  } cases[] = {
      {"empty", "", "asn1: "},
      {"trailing byte", good + "\x00"s, "trailing"},
      {"a second key after it", good + good, "trailing"},
      {"truncated", good.substr(0, good.size() - 1), "asn1: "},
      {"not a SEQUENCE", "\x31"s + good.substr(1), "asn1: "},
      {"coefficient missing",
       Tlv(0x30, integers.substr(0, integers.size() - Tlv(0x02, f.qinv).size())), "coefficient"},
      {"an INTEGER after the coefficient", Tlv(0x30, integers + Tlv(0x02, "\x01")),
       "otherPrimeInfos"},
      {"an element after otherPrimeInfos",
       Tlv(0x30,
           integers3 + Tlv(0x30, Tlv(0x30, info + Tlv(0x02, f3.others[0][2]))) + Tlv(0x05, "")),
       "asn1: "},
      {"OtherPrimeInfo of two INTEGERs", Tlv(0x30, integers3 + Tlv(0x30, Tlv(0x30, info))),
       "coefficient"},
      {"OtherPrimeInfo of four INTEGERs",
       Tlv(0x30, integers3 + Tlv(0x30, Tlv(0x30, info + Tlv(0x02, "\x01") + Tlv(0x02, "\x01")))),
       "asn1: "},
      {"integer with a needless leading zero", Tlv(0x30, padded), "minimal"},
      {"length in long form below 128", Tlv(0x30, "\x02\x81\x01"s + integers.substr(2)),
       "minimally"},
      {"indefinite length", "\x30\x80"s + integers + "\x00\x00"s, "indefinite"},
      {"plain text", "not a key at all", "asn1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = DecodePKCS1PrivateKey(c.der);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.Err().Text(), HasSubstr(c.error));
  }
}

TEST_F(RsaTest, RefusesOtherKeyFormatsAndCertificatesByName) {
  struct Case {
    const char* name;
    std::string der;
    const char* error;
  } cases[] = {
      {"PKCS#8 RSA key", crypto_test::Pkcs8Der(crypto_test::TwoPrimeKey().get()), "PKCS#8"},
      {"PKCS#8 EC key", crypto_test::Pkcs8Der(crypto_test::EcKey().get()), "PKCS#8"},
      {"EC key", crypto_test::TraditionalDer(crypto_test::EcKey().get()), "EC private key"},
      {"certificate", crypto_test::CertificateDer(crypto_test::TwoPrimeKey().get()), "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = DecodePKCS1PrivateKey(c.der);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.Err().Text(), HasSubstr(c.error));
  }
}

TEST_F(RsaTest, OaepDecryptsWhatOpenSslEncrypted) {
  for (const auto* key : {&crypto_test::TwoPrimeKey(), &crypto_test::ThreePrimeKey()}) {
    const RsaPrivateKey decodedKey = decoded(*key);
    for (const std::string& secret :
         {std::string(), std::string("a secret of the hand exchange"), std::string(62, 'x')}) {
      SCOPED_TRACE(secret.size());
      auto plain = DecryptOAEP(decodedKey, encryptOaep(key->get(), secret, EVP_sha256()));
      ASSERT_TRUE(plain) << plain.Err().Text();
      EXPECT_EQ(*plain, secret);
    }
  }
}

TEST_F(RsaTest, OaepRefusesWhatItCannotDecrypt) {
  const RsaPrivateKey key = decoded(crypto_test::TwoPrimeKey());
  const std::string good = encryptOaep(crypto_test::TwoPrimeKey().get(), "secret", EVP_sha256());
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string ciphertext;
  } cases[] = {
      {"for another key", encryptOaep(crypto_test::OtherKey().get(), "secret", EVP_sha256())},
      {"with SHA-1", encryptOaep(crypto_test::TwoPrimeKey().get(), "secret", EVP_sha1())},
      {"altered", flipped},
      {"longer than the modulus", "\x00"s + good},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecryptOAEP(key, c.ciphertext);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.Err().Text(), "rsa: decryption error");
  }
  EXPECT_FALSE(DecryptOAEP(RsaPrivateKey{}, good));
}

}  // namespace
}  // namespace platform::crypto
