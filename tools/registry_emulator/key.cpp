/*
 * Turns PEM text into a shared RSA public key and encrypts short secrets with it through OpenSSL.
 * Both kinds of PEM block end in the same SubjectPublicKeyInfo parser, so the check for an RSA key
 * is made in one place. OpenSSL failures are returned as error values carrying its text.
 */
#include "registry_emulator/key.hpp"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/crypto/openssl_error.hpp"
#include "platform/crypto/pem.hpp"
#include "platform/crypto/rsa.hpp"

namespace registry_emulator {
namespace {

namespace errors = platform::errors;
namespace crypto = platform::crypto;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

errors::Result<std::shared_ptr<EVP_PKEY>> fromSubjectPublicKeyInfo(std::string_view der) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return errors::New(crypto::TakeOpenSslError("malformed public key"));
  // Owned before the type check, so that the key is freed when a non-RSA key is turned away.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  if (EVP_PKEY_is_a(key, "RSA") != 1) return errors::New("not an RSA key");
  return owned;
}

}  // namespace

errors::Result<std::shared_ptr<EVP_PKEY>> PublicKeyFromPem(std::string_view pem) {
  const crypto::PemDecoded decoded = crypto::DecodePem(pem);
  if (!decoded.Block) return errors::New("no PEM data found");
  if (decoded.Block->Type == "PUBLIC KEY") return fromSubjectPublicKeyInfo(decoded.Block->Bytes);

  auto privateKey = crypto::DecodePKCS1PrivateKey(decoded.Block->Bytes);
  if (!privateKey) return privateKey.Err();
  // Only the public half is kept, through its own encoding: the emulator
  // never needs the private one.
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself and the caller has to release it.
  const int size = i2d_PUBKEY(privateKey->Key.get(), &der);
  if (size <= 0) return errors::New(crypto::TakeOpenSslError("cannot encode the public key"));
  auto key = fromSubjectPublicKeyInfo(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
  // Freed only after parsing, which reads the buffer through a view, and before returning, so that
  // success and failure both release it.
  OPENSSL_free(der);
  return key;
}

errors::Result<std::string> EncryptOAEP(EVP_PKEY* key, std::string_view plaintext) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return errors::New(crypto::TakeOpenSslError("cannot set up RSA-OAEP"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t size = 0;
  // A null output buffer asks only for the largest possible ciphertext size, which is the modulus
  // length: 256 bytes for a 2048-bit key. Such a key takes at most 256 - 2 * 32 - 2 = 190 bytes of
  // plaintext with SHA-256.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, plaintext.size()) <= 0) {
    return errors::New(crypto::TakeOpenSslError("RSA-OAEP encryption failed"));
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size, in,
                       plaintext.size()) <= 0) {
    return errors::New(crypto::TakeOpenSslError("RSA-OAEP encryption failed"));
  }
  // The second call stores the length really written in size, so the string is cut to that.
  out.resize(size);
  return out;
}

}  // namespace registry_emulator
