/*
 * Builds a client certificate chain with its private key and refuses a pair that does not belong
 * together. loadX509KeyPair reads both files and hands their contents to x509KeyPair, which picks
 * the PEM blocks, parses them through parseCertificate and parsePrivateKey, and compares the key
 * with the first certificate. OpenSSL's error queue is cleared after attempts that may fail, so
 * stale entries do not surface in a later, unrelated call.
 */
#include "appUtils/key_pair.hpp"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "platform/crypto/openssl_error.hpp"
#include "platform/crypto/pem.hpp"
#include "platform/crypto/rsa.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/fs/fs.hpp"

namespace appUtils {
namespace {

namespace crypto = platform::crypto;
namespace errors = platform::errors;
namespace fmt = platform::fmt;

using PKey = std::shared_ptr<EVP_PKEY>;

// The size test comes first because the subtraction is unsigned: for "KEY" against "PRIVATE KEY",
// 3 - 11 would wrap and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "[A B C]": the types of the blocks passed over.
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// Takes over the caller's reference, which must not be freed separately afterwards.
PKey wrap(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

// Only the encodings a client certificate key comes in, tried in order; the
// first that parses wins.
errors::Result<PKey> parsePrivateKey(std::string_view der) {
  if (auto rsa = crypto::DecodePKCS1PrivateKey(der)) return rsa->Key;

  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const auto* p = bytes;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    // The parser moves p past what it consumed, so bytes left over mean the input is not one whole
    // PKCS#8 structure, and the SEC 1 attempt follows.
    const bool whole = p == bytes + der.size();
    EVP_PKEY* key = whole ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    crypto::ClearOpenSslErrors();
    if (key != nullptr) {
      const int id = EVP_PKEY_get_base_id(key);
      // A well-formed PKCS#8 key of another type ends the search here with its own error instead
      // of the general parse failure.
      if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return errors::New("tls: found unknown private key type in PKCS#8 wrapping");
      }
      return wrap(key);
    }
  }

  // SEC 1 ECPrivateKey is the "type-specific" DER structure of EC keys.
  EVP_PKEY* ec = nullptr;
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(
      &ec, "DER", "type-specific", "EC", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  // The PKCS#8 attempt may have moved p, so decoding starts again from the first byte.
  p = bytes;
  std::size_t left = der.size();
  const bool decoded = decoder != nullptr && OSSL_DECODER_from_data(decoder, &p, &left) == 1;
  OSSL_DECODER_CTX_free(decoder);
  if (decoded && left == 0 && ec != nullptr) {
    crypto::ClearOpenSslErrors();
    return wrap(ec);
  }
  // A key can have been decoded with bytes left over, so it is freed here; a null pointer is
  // accepted too.
  EVP_PKEY_free(ec);
  crypto::ClearOpenSslErrors();
  return errors::New("tls: failed to parse private key");
}

}  // namespace

errors::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const auto* p = bytes;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return errors::New("x509: " + crypto::TakeOpenSslError("malformed certificate"));
  }
  // Ownership is taken before the check for trailing bytes, so that the early return frees the
  // certificate.
  std::shared_ptr<X509> owned(cert, X509_free);
  if (p != bytes + der.size()) return errors::New("x509: trailing data");
  return owned;
}

errors::Result<KeyPair> x509KeyPair(std::string_view certPem, std::string_view keyPem) {
  KeyPair pair;
  std::vector<std::string> certDers;
  std::vector<std::string> skipped;
  for (auto& block : crypto::DecodeAllPem(certPem)) {
    if (block.Type == "CERTIFICATE") {
      certDers.push_back(std::move(block.Bytes));
    } else {
      skipped.push_back(block.Type);
    }
  }
  // The message depends on what was passed over: nothing, a lone private key, or anything else.
  // Blocks "EC PARAMETERS" and "EC PRIVATE KEY" make two entries, so they are listed as "[EC
  // PARAMETERS EC PRIVATE KEY]" rather than reported as switched inputs.
  if (certDers.empty()) {
    if (skipped.empty()) return errors::New("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY")) {
      return errors::New(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return fmt::Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: %v",
        typeList(skipped));
  }

  skipped.clear();
  std::string keyDer;
  bool found = false;
  // Stops at the first key block and leaves the remainder undecoded. In a file with "EC
  // PARAMETERS" before "EC PRIVATE KEY", the first is skipped and the second taken.
  for (auto rest = keyPem;;) {
    auto decoded = crypto::DecodePem(rest);
    if (!decoded.Block) break;
    rest = decoded.Rest;
    // The leading space requires a whole word before the suffix: "RSA PRIVATE KEY" passes,
    // "XPRIVATE KEY" does not.
    if (decoded.Block->Type == "PRIVATE KEY" || endsWith(decoded.Block->Type, " PRIVATE KEY")) {
      keyDer = std::move(decoded.Block->Bytes);
      found = true;
      break;
    }
    skipped.push_back(decoded.Block->Type);
  }
  if (!found) {
    if (skipped.empty()) return errors::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return errors::New("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return fmt::Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: %v",
        typeList(skipped));
  }

  // The first certificate in the file must be the client's own: it has to parse, and the key is
  // checked against it alone.
  auto leaf = parseCertificate(certDers[0]);
  if (!leaf) return leaf.Err();
  pair.chain.push_back(*leaf);
  // Intermediates travel as they are; one that does not parse could not be
  // sent by the TLS layer, and no server would accept it either.
  for (std::size_t i = 1; i < certDers.size(); ++i) {
    if (auto cert = parseCertificate(certDers[i])) pair.chain.push_back(*cert);
  }

  auto key = parsePrivateKey(keyDer);
  if (!key) return key.Err();
  pair.key = *key;

  // The public key is borrowed from the leaf and must not be freed. It is null when OpenSSL cannot
  // read it, which then counts as an unknown algorithm.
  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  const int pubType = pub == nullptr ? EVP_PKEY_NONE : EVP_PKEY_get_base_id(pub);
  crypto::ClearOpenSslErrors();
  if (pubType != EVP_PKEY_RSA && pubType != EVP_PKEY_EC && pubType != EVP_PKEY_ED25519) {
    return errors::New("tls: unknown public key algorithm");
  }
  // Compared before the keys themselves, so an RSA certificate with an EC key gets the more
  // precise message.
  if (EVP_PKEY_get_base_id(pair.key.get()) != pubType) {
    return errors::New("tls: private key type does not match public key type");
  }
  // EVP_PKEY_eq also returns negative values for errors, so only 1 counts as a match.
  const bool same = EVP_PKEY_eq(pub, pair.key.get()) == 1;
  crypto::ClearOpenSslErrors();
  if (!same) return errors::New("tls: private key does not match public key");
  return pair;
}

// The certificate is read first, so when both files are missing the error names that one.
errors::Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = platform::fs::ReadFile(certFile);
  if (!certPem) return certPem.Err();
  auto keyPem = platform::fs::ReadFile(keyFile);
  if (!keyPem) return keyPem.Err();
  return x509KeyPair(*certPem, *keyPem);
}

}  // namespace appUtils
