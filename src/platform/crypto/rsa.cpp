/*
 * Decodes, checks and encodes RSA private keys, and decrypts with them. Decoding first splits the
 * DER into borrowed number views, then tests ranges and the arithmetic between modulus, primes and
 * exponents, and only then recomputes the CRT values and hands the complete set to OpenSSL. The
 * resulting struct holds the numbers twice, as bytes for encoding and as an EVP_PKEY for
 * decryption, so the two must stay in step. OpenSSL failures are turned into error values at once,
 * which also empties its thread-local queue.
 */
#include "platform/crypto/rsa.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <optional>

#include "platform/crypto/der.hpp"
#include "platform/crypto/openssl_error.hpp"
#include "platform/fmt/fmt.hpp"

namespace platform::crypto {
namespace {

// Overwrites the number before releasing it, because many of these hold private key parts.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};

struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The parameter names for OpenSSL's RSA key import go to ten primes.
constexpr std::array<const char*, 10> kFactorNames = {
    OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
    OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
    OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
    OSSL_PKEY_PARAM_RSA_FACTOR10};
// Parallel to kFactorNames: entry i names the exponent of prime i.
constexpr std::array<const char*, 10> kExponentNames = {
    OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT3,
    OSSL_PKEY_PARAM_RSA_EXPONENT4, OSSL_PKEY_PARAM_RSA_EXPONENT5, OSSL_PKEY_PARAM_RSA_EXPONENT6,
    OSSL_PKEY_PARAM_RSA_EXPONENT7, OSSL_PKEY_PARAM_RSA_EXPONENT8, OSSL_PKEY_PARAM_RSA_EXPONENT9,
    OSSL_PKEY_PARAM_RSA_EXPONENT10};
// One entry fewer than the primes, because the first prime has no coefficient; entry i belongs to
// prime i + 1.
constexpr std::array<const char*, 9> kCoefficientNames = {
    OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT3, OSSL_PKEY_PARAM_RSA_COEFFICIENT4,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT5, OSSL_PKEY_PARAM_RSA_COEFFICIENT6,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT7, OSSL_PKEY_PARAM_RSA_COEFFICIENT8,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT9};

constexpr std::int64_t kMaxPublicExponent = (std::int64_t{1} << 31) - 1;

// Takes the queued text, so it must run right after the failing call, before another OpenSSL call
// changes the queue.
errors::Error openSslFailure() { return errors::New("rsa: " + TakeOpenSslError("internal error")); }

// The INTEGER contents of RSAPrivateKey, borrowed from the DER.
struct Fields {
  std::string_view version, modulus, publicExponent, privateExponent;
  std::vector<std::string_view> primes;
};

// What a DER that is not an RSAPrivateKey looks like, going by the tags of
// its outer SEQUENCE; empty when it resembles nothing known.
std::optional<std::string_view> foreignStructure(std::string_view data) {
  der::Reader top(data);
  auto outer = top.Expect(der::kSequence, "outer");
  if (!outer) return std::nullopt;
  der::Reader fields(*outer);
  // Zeros stand for elements that are not there, so a SEQUENCE with fewer than three elements can
  // still be compared.
  std::array<std::uint8_t, 3> tags{};
  for (auto& tag : tags) {
    // The tag is noted before its element is read, so an element with a broken length still counts
    // towards the shape.
    tag = fields.PeekTag();
    if (fields.Empty() || !fields.Next()) break;
  }
  // A zero third tag means that only the first two are compared.
  const auto shaped = [&tags](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return tags[0] == a && tags[1] == b && (c == 0 || tags[2] == c);
  };
  if (shaped(der::kInteger, der::kSequence, der::kOctetString)) return "a PKCS#8 private key";
  if (shaped(der::kInteger, der::kOctetString, 0)) return "an EC private key";
  if (shaped(der::kSequence, der::kSequence, der::kBitString)) return "a certificate";
  if (shaped(der::kSequence, der::kOctetString, 0)) return "an encrypted PKCS#8 private key";
  return std::nullopt;
}

// Walks the fixed order of the structure and reports the first field that does not fit by its
// name. The returned views point into `data`, so they are valid only as long as it is.
errors::Result<Fields> readFields(std::string_view data) {
  der::Reader top(data);
  auto outer = top.Expect(der::kSequence, "RSAPrivateKey");
  if (!outer) return outer.Err();
  if (!top.Empty()) return errors::New("asn1: syntax error: trailing data after RSAPrivateKey");

  der::Reader in(*outer);
  Fields f;
  std::string_view prime1, prime2;
  const std::array<std::pair<std::string_view*, std::string_view>, 9> layout = {{
      {&f.version, "version"},
      {&f.modulus, "modulus"},
      {&f.publicExponent, "publicExponent"},
      {&f.privateExponent, "privateExponent"},
      {&prime1, "prime1"},
      {&prime2, "prime2"},
      // The stored CRT values are read past: they are recomputed.
      {nullptr, "exponent1"},
      {nullptr, "exponent2"},
      {nullptr, "coefficient"},
  }};
  // Fields without a target must still be well-formed INTEGERs; only their values are dropped.
  for (const auto& [field, name] : layout) {
    auto value = in.Integer(name);
    if (!value) return value.Err();
    if (field != nullptr) *field = *value;
  }
  f.primes = {prime1, prime2};

  // Whatever follows the nine integers must be exactly one SEQUENCE, holding a SEQUENCE of three
  // integers for each further prime.
  if (!in.Empty()) {
    auto others = in.Expect(der::kSequence, "otherPrimeInfos");
    if (!others) return others.Err();
    der::Reader list(*others);
    while (!list.Empty()) {
      auto info = list.Expect(der::kSequence, "OtherPrimeInfo");
      if (!info) return info.Err();
      der::Reader triple(*info);
      auto prime = triple.Integer("prime");
      if (!prime) return prime.Err();
      for (const char* name : {"exponent", "coefficient"}) {
        if (auto value = triple.Integer(name); !value) return value.Err();
      }
      if (!triple.Empty()) {
        return errors::New("asn1: structure error: OtherPrimeInfo: unexpected trailing element");
      }
      f.primes.push_back(*prime);
    }
    if (!in.Empty()) {
      return errors::New(
          "asn1: structure error: RSAPrivateKey: unexpected element after otherPrimeInfos");
    }
  }
  return f;
}

// Reads the bytes as unsigned, so callers must rule out negative INTEGERs first; a leading sign
// byte of zero does no harm. Null when OpenSSL cannot allocate the number, which callers have to
// check.
Bn toBn(std::string_view magnitude) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()),
                      static_cast<int>(magnitude.size()), nullptr));
}

// BN_num_bytes counts no leading zeros, so the result is minimal, and zero becomes an empty
// string, which AppendUnsignedInteger accepts.
std::string toBytes(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Zero has no sign bit either, so a nonzero byte must also be found.
bool isPositive(std::string_view integer) {
  if (der::IsNegative(integer)) return false;
  for (char c : integer) {
    if (c != '\0') return true;
  }
  return false;
}

// Builds the OpenSSL key from the finished byte strings. `key` must already hold one exponent for
// each prime and one coefficient for each prime after the first, as the loops index them together.
errors::Result<std::shared_ptr<EVP_PKEY>> makePkey(const RsaPrivateKey& key, const BIGNUM* n,
                                                   const BIGNUM* d) {
  // Checked before the loops, which would otherwise index past the end of the name tables.
  if (key.Primes.size() > kFactorNames.size()) {
    return fmt::Errorf("rsa: %d primes are more than supported", key.Primes.size());
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  Bn e(BN_new());
  if (!bld || !e || !BN_set_word(e.get(), static_cast<BN_ULONG>(key.PublicExponent))) {
    return openSslFailure();
  }
  // The builder keeps pointers to the numbers until the parameters are made.
  std::vector<Bn> numbers;
  auto push = [&](const char* name, const std::string& magnitude) {
    // The vector may move its elements as it grows, but that moves only the owning pointers; the
    // BIGNUM addresses given to the builder stay the same.
    numbers.push_back(toBn(magnitude));
    return numbers.back() && OSSL_PARAM_BLD_push_BN(bld.get(), name, numbers.back().get());
  };
  bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) &&
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d);
  // The first failed push stops both loops, so the error reported belongs to that push.
  for (std::size_t i = 0; ok && i < key.Primes.size(); ++i) {
    ok = push(kFactorNames[i], key.Primes[i]) && push(kExponentNames[i], key.Exponents[i]);
  }
  for (std::size_t i = 0; ok && i < key.Coefficients.size(); ++i) {
    ok = push(kCoefficientNames[i], key.Coefficients[i]);
  }
  if (!ok) return openSslFailure();
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return openSslFailure();
  }
  // From here the shared pointer owns the key, and copies of RsaPrivateKey share it.
  return std::shared_ptr<EVP_PKEY>(made, EVP_PKEY_free);
}

}  // namespace

errors::Result<RsaPrivateKey> DecodePKCS1PrivateKey(std::string_view data) {
  auto read = readFields(data);
  if (!read) {
    // The shape is guessed only after strict reading has failed, so a proper key is never mistaken
    // for something else. If no shape matches, the original error is kept.
    if (auto kind = foreignStructure(data)) {
      return fmt::Errorf("rsa: not a PKCS#1 RSA private key: the data is %s", *kind);
    }
    return read.Err();
  }
  const Fields& f = *read;

  // Integer has refused padded encodings, so 0 and 1 can only appear as a single byte.
  if (f.version.size() != 1 || (f.version[0] != 0 && f.version[0] != 1)) {
    return errors::New("rsa: unsupported private key version");
  }
  if (!isPositive(f.modulus)) return errors::New("rsa: invalid modulus");
  if (!isPositive(f.privateExponent)) return errors::New("rsa: invalid private exponent");
  for (auto prime : f.primes) {
    if (!isPositive(prime)) return errors::New("rsa: invalid prime");
  }
  // Minimal, so a non-negative value below 2^31 takes at most four bytes.
  std::int64_t e = 0;
  if (der::IsNegative(f.publicExponent) || f.publicExponent.size() > 4) {
    return errors::New("rsa: public exponent out of range");
  }
  // Big-endian: 01 00 01 gives 1, then 256, then 65537.
  for (char c : f.publicExponent) e = e << 8 | static_cast<unsigned char>(c);
  if (e < 2 || e > kMaxPublicExponent) return errors::New("rsa: public exponent out of range");

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn n = toBn(f.modulus), d = toBn(f.privateExponent), eBn(BN_new()), product(BN_new()),
     de(BN_new()), rMinus1(BN_new()), rem(BN_new());
  // `de` is set to d * e - 1 once, ready for the test against every prime, and `product` starts at
  // one for the multiplication below.
  if (!ctx || !n || !d || !eBn || !product || !de || !rMinus1 || !rem ||
      !BN_set_word(eBn.get(), static_cast<BN_ULONG>(e)) || !BN_one(product.get()) ||
      !BN_mul(de.get(), d.get(), eBn.get(), ctx.get()) || !BN_sub_word(de.get(), 1)) {
    return openSslFailure();
  }

  std::vector<Bn> primes;
  for (auto magnitude : f.primes) {
    primes.push_back(toBn(magnitude));
    if (!primes.back()) return openSslFailure();
    // A prime of 1 would leave the product unchanged and make r - 1 zero, by which BN_mod cannot
    // divide.
    if (BN_is_one(primes.back().get())) return errors::New("rsa: invalid prime");
    if (!BN_mul(product.get(), product.get(), primes.back().get(), ctx.get()))
      return openSslFailure();
  }
  if (BN_cmp(product.get(), n.get()) != 0) {
    return errors::New("rsa: invalid modulus: not the product of the primes");
  }
  // With primes 11 and 5, e = 3 and d = 27, d * e - 1 is 80, which both 10 and 4 divide. The test
  // is made per prime, so d may be reduced by any common multiple of the r - 1 values.
  for (const auto& r : primes) {
    // d * e - 1 must be a multiple of r - 1.
    if (!BN_sub(rMinus1.get(), r.get(), BN_value_one()) ||
        !BN_mod(rem.get(), de.get(), rMinus1.get(), ctx.get())) {
      return openSslFailure();
    }
    if (!BN_is_zero(rem.get())) {
      return errors::New("rsa: invalid exponents: d * e is not 1 modulo prime - 1");
    }
  }

  RsaPrivateKey key;
  key.Modulus = toBytes(n.get());
  key.PublicExponent = e;
  key.PrivateExponent = toBytes(d.get());
  Bn value(BN_new());
  // `product` held the whole modulus after the check; it restarts at one to gather just the primes
  // before the current one.
  if (!value || !BN_one(product.get())) return openSslFailure();
  for (std::size_t i = 0; i < primes.size(); ++i) {
    const BIGNUM* r = primes[i].get();
    key.Primes.push_back(toBytes(r));
    // Continuing with primes 11 and 5 and d = 27, the exponents are 27 mod 10 = 7 and 27 mod 4 =
    // 3.
    if (!BN_sub(rMinus1.get(), r, BN_value_one()) ||
        !BN_mod(value.get(), d.get(), rMinus1.get(), ctx.get())) {
      return openSslFailure();
    }
    key.Exponents.push_back(toBytes(value.get()));
    if (i >= 1) {
      // q^-1 mod p for the second prime, then the product of all earlier
      // primes inverted modulo each further prime.
      const BIGNUM* base = i == 1 ? r : product.get();
      const BIGNUM* modulus = i == 1 ? primes[0].get() : r;
      // For primes 11 and 5 this is the inverse of 5 modulo 11, which is 9, as 45 = 4 * 11 + 1. A
      // repeated prime has no inverse; OpenSSL queues an error for that, which is cleared because
      // the returned text does not use it.
      if (!BN_mod_inverse(value.get(), base, modulus, ctx.get())) {
        ClearOpenSslErrors();
        return errors::New("rsa: invalid primes: not pairwise coprime");
      }
      key.Coefficients.push_back(toBytes(value.get()));
    }
    // Must follow the inversion: with the current prime already multiplied in, the product would
    // have no inverse modulo that prime.
    if (!BN_mul(product.get(), product.get(), r, ctx.get())) return openSslFailure();
  }

  // Comes last because makePkey reads the vectors filled above.
  auto pkey = makePkey(key, n.get(), d.get());
  if (!pkey) return pkey.Err();
  key.Key = std::move(pkey).Value();
  return key;
}

std::string EncodePKCS1PrivateKey(const RsaPrivateKey& key) {
  std::string exponent;
  // Adds bytes at the front, so 65537 becomes 01 00 01; an exponent of 0 leaves the string empty,
  // which is written as INTEGER 0.
  for (auto e = static_cast<std::uint64_t>(key.PublicExponent); e > 0; e >>= 8) {
    exponent.insert(exponent.begin(), static_cast<char>(e & 0xFF));
  }
  // A missing entry becomes an empty view and so is written as INTEGER 0, which keeps a partly
  // filled key from being indexed out of range.
  const auto at = [](const std::vector<std::string>& v, std::size_t i) -> std::string_view {
    return i < v.size() ? std::string_view(v[i]) : std::string_view();
  };

  std::string body;
  der::AppendUnsignedInteger(body, key.Primes.size() > 2 ? "\x01" : "");
  der::AppendUnsignedInteger(body, key.Modulus);
  der::AppendUnsignedInteger(body, exponent);
  der::AppendUnsignedInteger(body, key.PrivateExponent);
  der::AppendUnsignedInteger(body, at(key.Primes, 0));
  der::AppendUnsignedInteger(body, at(key.Primes, 1));
  der::AppendUnsignedInteger(body, at(key.Exponents, 0));
  der::AppendUnsignedInteger(body, at(key.Exponents, 1));
  der::AppendUnsignedInteger(body, at(key.Coefficients, 0));
  if (key.Primes.size() > 2) {
    std::string others;
    for (std::size_t i = 2; i < key.Primes.size(); ++i) {
      std::string info;
      der::AppendUnsignedInteger(info, key.Primes[i]);
      der::AppendUnsignedInteger(info, at(key.Exponents, i));
      // Coefficients start at the second prime, so the third prime (i = 2) uses Coefficients[1].
      der::AppendUnsignedInteger(info, at(key.Coefficients, i - 1));
      der::Append(others, der::kSequence, info);
    }
    der::Append(body, der::kSequence, others);
  }
  // The outer SEQUENCE is written last because its length is known only once the body is complete.
  std::string out;
  der::Append(out, der::kSequence, body);
  return out;
}

errors::Result<std::string> DecryptOAEP(const RsaPrivateKey& key, std::string_view ciphertext) {
  // Drops OpenSSL's own reason, so that it neither reaches the caller nor lingers for a later
  // error.
  const auto decryptionError = [] {
    ClearOpenSslErrors();
    return errors::New("rsa: decryption error");
  };
  // A key without an OpenSSL handle, such as a default-constructed one, fails the same way.
  if (!key.Key || ciphertext.size() > key.Modulus.size()) return decryptionError();

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.Key.get(), nullptr));
  // These steps do not depend on the ciphertext, so their failures may carry OpenSSL's text.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return openSslFailure();
  }
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  std::size_t size = 0;
  // With a null output OpenSSL only reports how large the buffer must be, which is an upper bound
  // on the plaintext.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, ciphertext.size()) <= 0) {
    return decryptionError();
  }
  std::string plain(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &size, in,
                       ciphertext.size()) <= 0) {
    return decryptionError();
  }
  // The second call has set `size` to the real plaintext length; without the cut, the unused zero
  // bytes would be returned too.
  plain.resize(size);
  return plain;
}

}  // namespace platform::crypto
