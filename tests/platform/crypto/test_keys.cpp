/*
 * Hands out shared OpenSSL keys and encodes them by two separate routes. On one route OpenSSL
 * writes the whole structure; on the other the key's numbers are read into INTEGER contents, which
 * a caller may alter, and are then wrapped level by level into DER. Pem can wrap the bytes of
 * either route as text. An OpenSSL call that fails inside check prints the error queue and ends in
 * an exception.
 */
#include "test_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace crypto_test {
namespace {

// ERR_print_errors_fp also empties the error queue, so errors reported here do not turn up again
// in a later failure.
void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

Pkey generateRsa(int bits, int primes) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // The && chain stops at the first failure, a null context included, and key stays null until the
  // last call fills it.
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) > 0 &&
            EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes) > 0 &&
            EVP_PKEY_generate(ctx.get(), &key) > 0,
        "RSA key generation");
  return Pkey(key, EVP_PKEY_free);
}

std::string bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  check(EVP_PKEY_get_bn_param(key, name, &value) > 0, name);
  std::string content = IntegerContent(value);
  BN_clear_free(value);
  return content;
}

}  // namespace

// The function-local static is initialised once even with several threads calling; if generation
// throws, the next call tries again.
const Pkey& TwoPrimeKey() {
  static const Pkey key = generateRsa(1024, 2);
  return key;
}

const Pkey& ThreePrimeKey() {
  // 1024 bits is the smallest size at which OpenSSL accepts three primes.
  static const Pkey key = generateRsa(1024, 3);
  return key;
}

const Pkey& OtherKey() {
  static const Pkey key = generateRsa(1024, 2);
  return key;
}

const Pkey& EcKey() {
  static const Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  return key;
}

std::string TraditionalDer(EVP_PKEY* key) {
  // With out null, i2d allocates the buffer itself; the bytes are copied into the string and the
  // buffer goes back through OPENSSL_free.
  unsigned char* out = nullptr;
  const int size = i2d_PrivateKey(key, &out);
  check(size > 0, "i2d_PrivateKey");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string Pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  check(info != nullptr, "EVP_PKEY2PKCS8");
  unsigned char* out = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  // Freed before the size is checked, so a throw from check does not leak it.
  PKCS8_PRIV_KEY_INFO_free(info);
  check(size > 0, "i2d_PKCS8_PRIV_KEY_INFO");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string CertificateDer(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Version 2 is the encoded value for X.509 v3, since the field counts from zero. The validity
  // runs from now for 3600 seconds. Issuer is copied from subject, so the subject has to be filled
  // in first, and signing comes last because the signature covers the other fields.
  check(cert && X509_set_version(cert.get(), 2) &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("test"), -1, -1, 0) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) &&
            X509_set_pubkey(cert.get(), key) && X509_sign(cert.get(), key, EVP_sha256()) > 0,
        "certificate");
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert.get(), &out);
  check(size > 0, "i2d_X509");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string OpenSslBase64(std::string_view bytes) {
  // Every started group of three bytes gives four characters, and the extra byte takes the NUL
  // that EVP_EncodeBlock writes. For 4 bytes the buffer is 9 long, the call returns 8, and the
  // resize drops the NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

std::string Pem(std::string_view label, std::string_view der, std::size_t lineLength,
                std::string_view eol) {
  const std::string body = OpenSslBase64(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  // lineLength must be above zero or the loop does not advance. The last line may be shorter: 100
  // bytes of DER give 136 characters, split as 64, 64 and 8.
  for (std::size_t i = 0; i < body.size(); i += lineLength) {
    out += body.substr(i, lineLength);
    out += eol;
  }
  out += "-----END " + std::string(label) + "-----" + std::string(eol);
  return out;
}

// Uses the shortest DER length form. 127 bytes of content get the single octet 7F, 200 bytes get
// 81 C8, and 300 bytes get 82 01 2C; 65536 or more throws.
std::string Tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t size = content.size();
  if (size < 0x80) {
    out += static_cast<char>(size);
  } else if (size < 0x100) {
    out += '\x81';
    out += static_cast<char>(size);
  } else {
    check(size < 0x10000, "Tlv length");
    out += '\x82';
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  }
  out += content;
  return out;
}

std::string IntegerContent(const BIGNUM* value) {
  check(!BN_is_negative(value), "IntegerContent of a negative number");
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  // A set top bit would read as a minus sign, so 128 becomes 00 80. Zero has no bytes in
  // BN_bn2bin's form and becomes a single 00.
  if (bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0x80) != 0) bytes.insert(0, 1, '\0');
  return bytes;
}

std::string IntegerContent(long long value) {
  std::string bytes;
  for (;;) {
    bytes.insert(0, 1, static_cast<char>(value & 0xFF));
    const bool signBitSet = (value & 0x80) != 0;
    value >>= 8;  // arithmetic: keeps the sign
    // Stops once the rest is pure sign and the last byte written already shows that sign. 128
    // writes 80, whose top bit is set while the rest is 0, so another round adds 00; -129 writes
    // 7F, then FF.
    if ((value == 0 && !signBitSet) || (value == -1 && signBitSet)) return bytes;
  }
}

// Reads the bytes as an unsigned big-endian number, so a leading 00 changes nothing, while FF
// gives 255 and not -1.
BnPtr Bn(std::string_view integerContent) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(integerContent.data()),
                         static_cast<int>(integerContent.size()), nullptr),
               BN_clear_free);
}

Pkcs1Fields Pkcs1Fields::Of(EVP_PKEY* key) {
  static constexpr std::array<const char*, 3> kFactors = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3};
  Pkcs1Fields f;
  f.n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
  f.e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
  f.d = bnParam(key, OSSL_PKEY_PARAM_RSA_D);
  f.p = bnParam(key, kFactors[0]);
  f.q = bnParam(key, kFactors[1]);
  f.dp = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  f.dq = bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  f.qinv = bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  BIGNUM* third = nullptr;
  // This lookup fails for a key of two primes, which is not an error here: others stays empty and
  // version becomes 0 instead of 1.
  if (EVP_PKEY_get_bn_param(key, kFactors[2], &third) > 0) {
    f.others.push_back({IntegerContent(third), bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT3),
                        bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT2)});
    BN_clear_free(third);
  }
  // Drops the error left by the failed lookup, so that it is not printed with some later failure.
  ERR_clear_error();
  f.version = IntegerContent(f.others.empty() ? 0 : 1);
  return f;
}

// Encodes the fields as they stand, without checking them against each other. With omitOthers set,
// a three-prime key keeps version 1 but loses its list of further primes.
std::string Pkcs1Fields::Der() const {
  std::string body;
  for (const auto* field : {&version, &n, &e, &d, &p, &q, &dp, &dq, &qinv}) {
    body += Tlv(0x02, *field);
  }
  if (!others.empty() && !omitOthers) {
    std::string list;
    for (const auto& info : others) {
      list += Tlv(0x30, Tlv(0x02, info[0]) + Tlv(0x02, info[1]) + Tlv(0x02, info[2]));
    }
    body += Tlv(0x30, list);
  }
  return Tlv(0x30, body);
}

std::string Negated(std::string_view content) {
  // Two's complement of the magnitude, in as many bytes as it needs.
  std::string magnitude(content);
  std::string out(magnitude.size(), '\0');
  int carry = 1;
  for (std::size_t i = magnitude.size(); i-- > 0;) {
    // Inverts each byte and adds one from the low end. For 00 80 this gives FF 80, which the loop
    // below shortens to 80, that is -128.
    const int v = (~static_cast<unsigned char>(magnitude[i]) & 0xFF) + carry;
    out[i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  // Needed when the magnitude came without a leading 00: FF turns into 01, and the added byte
  // makes it FF 01, that is -255.
  if ((static_cast<unsigned char>(out[0]) & 0x80) == 0) out.insert(0, 1, '\xFF');
  while (out.size() > 1 && static_cast<unsigned char>(out[0]) == 0xFF &&
         (static_cast<unsigned char>(out[1]) & 0x80) != 0) {
    out.erase(0, 1);
  }
  return out;
}

}  // namespace crypto_test
