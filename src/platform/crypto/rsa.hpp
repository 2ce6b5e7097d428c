// RSA private keys in the PKCS#1 RSAPrivateKey form (RFC 8017, appendix
// A.1.2): strict decoding with the checks below, encoding from the numbers,
// and RSAES-OAEP decryption with SHA-256.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::crypto {

// An accepted private key. Numbers are unsigned big-endian bytes without
// leading zeros. Read-only once made, so it may be shared between threads.
struct RsaPrivateKey {
  std::string Modulus;
  std::int64_t PublicExponent = 0;
  std::string PrivateExponent;
  // p and q, then the further primes of a multi-prime key, in the key's order.
  std::vector<std::string> Primes;
  // CRT values computed from the primes, never taken from the encoding:
  // Exponents[i] = d mod (Primes[i] - 1); Coefficients[0] = q^-1 mod p and,
  // for i >= 2, Coefficients[i - 1] = (Primes[0] * ... * Primes[i - 1])^-1
  // mod Primes[i]. One coefficient fewer than there are primes.
  std::vector<std::string> Exponents;
  std::vector<std::string> Coefficients;
  // The same key for OpenSSL operations.
  std::shared_ptr<EVP_PKEY> Key;
};

// Decodes DER `der` as an unencrypted PKCS#1 RSAPrivateKey. The key is
// accepted only when the DER is the whole of `der`; the version is 0 or 1;
// modulus, private exponent and every prime are positive; the public
// exponent lies in [2, 2^31 - 1]; every prime exceeds 1 and their product is
// the modulus; and d * e = 1 modulo r - 1 for every prime r. The stored CRT
// values are read past and recomputed. Other structures (PKCS#8, EC keys,
// certificates) are refused whatever a PEM label said. Errors read
// "asn1: ..." for the encoding and "rsa: ..." for the numbers.
errors::Result<RsaPrivateKey> DecodePKCS1PrivateKey(std::string_view der);

// The minimal DER of `key` as RSAPrivateKey: version 0 for two primes and 1
// (with otherPrimeInfos) for more, CRT values as held by `key`.
std::string EncodePKCS1PrivateKey(const RsaPrivateKey& key);

// Decrypts RSAES-OAEP `ciphertext` with SHA-256 as hash and mask generation
// hash and an empty label. A ciphertext longer than the modulus, or one that
// does not decrypt, fails with "rsa: decryption error"; padding failures are
// deliberately not told apart.
errors::Result<std::string> DecryptOAEP(const RsaPrivateKey& key, std::string_view ciphertext);

}  // namespace platform::crypto
