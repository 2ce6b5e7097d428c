// Keys, certificates and hand-made DER for the key-material tests. Keys are
// generated with OpenSSL at run time, once per test binary; the DER and PEM
// helpers are written apart from the code under test so that a shared
// mistake cannot hide.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crypto_test {

using Pkey = std::shared_ptr<EVP_PKEY>;

// Generated on first use and kept for the rest of the binary's run.
const Pkey& TwoPrimeKey();    // 1024 bits
const Pkey& ThreePrimeKey();  // 1024 bits, three primes
const Pkey& OtherKey();       // 1024 bits, unrelated to the others
const Pkey& EcKey();          // P-256

// OpenSSL's own encodings: PKCS#1 for an RSA key (SEC 1 for an EC key), the
// PKCS#8 PrivateKeyInfo, and a self-signed certificate of the key.
std::string TraditionalDer(EVP_PKEY* key);
std::string Pkcs8Der(EVP_PKEY* key);
std::string CertificateDer(EVP_PKEY* key);

// Padded Base64 by EVP_EncodeBlock.
std::string OpenSslBase64(std::string_view bytes);

// A PEM block with body lines of `lineLength` characters ended by `eol`.
std::string Pem(std::string_view label, std::string_view der, std::size_t lineLength = 64,
                std::string_view eol = "\n");

// DER by hand.
std::string Tlv(unsigned char tag, std::string_view content);
// The content octets of an INTEGER: minimal two's complement.
std::string IntegerContent(const BIGNUM* value);
std::string IntegerContent(long long value);

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
// The value of a non-negative INTEGER content.
BnPtr Bn(std::string_view integerContent);

// The fields of an RSAPrivateKey as INTEGER contents, to be altered and
// encoded again.
struct Pkcs1Fields {
  std::string version, n, e, d, p, q, dp, dq, qinv;
  std::vector<std::array<std::string, 3>> others;  // prime, exponent, coefficient
  bool omitOthers = false;

  // The key's numbers as OpenSSL holds them.
  static Pkcs1Fields Of(EVP_PKEY* key);
  std::string Der() const;
};

// A copy of `content` as a negative INTEGER of the same magnitude.
std::string Negated(std::string_view content);

}  // namespace crypto_test
