/*
 * Builds X.509 certificates in memory, each with a new P-256 key. The CA constructor fills in a
 * certificate and signs it with its own key; Issue does the same for a new subject but takes the
 * issuer name and the signing key from the CA. Names, key and extensions must all be set before
 * X509_sign, because the signature covers them. A failed check throws, so a test stops at the step
 * that broke.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace test_support {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "generating a key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// `value` is in OpenSSL's configuration syntax. The context names the subject and issuer
// certificates because values such as "hash" and "keyid:always" are worked out from them.
// X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "building an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> newCertificate(std::string_view commonName, EVP_PKEY* subjectKey) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  check(cert != nullptr, "allocating a certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16 random bytes below 2^127.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_pubkey(cert.get(), subjectKey);
  return cert;
}

}  // namespace

TestCa::TestCa(std::string_view commonName) {
  identity_.key = newKey();
  identity_.certificate = newCertificate(commonName, identity_.key.get());
  X509* cert = identity_.certificate.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" digests the public key, which newCertificate has already set. Issue depends on this
  // extension for its authority key identifier.
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, identity_.key.get(), EVP_sha256()) > 0, "signing the CA");
}

Identity TestCa::Issue(std::string_view commonName, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses, bool server) const {
  Identity out;
  out.key = newKey();
  out.certificate = newCertificate(commonName, out.key.get());
  X509* cert = out.certificate.get();
  X509* ca = identity_.certificate.get();
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  addExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, ca, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  addExtension(cert, ca, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExtension(cert, ca, NID_subject_alt_name, san);
  check(X509_sign(cert, identity_.key.get(), EVP_sha256()) > 0, "signing a certificate");
  return out;
}

std::shared_ptr<X509_STORE> TestCa::TrustStore() const {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  // The store takes its own reference to the certificate, so it may outlive this object.
  check(store != nullptr && X509_STORE_add_cert(store.get(), identity_.certificate.get()) == 1,
        "building a trust store");
  return store;
}

namespace {

// What `write` puts into a memory BIO, as text.
template <class Write>
std::string pemText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string CertificatePem(X509* certificate) {
  return pemText([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

// With no cipher and no passphrase the key comes out as unencrypted PKCS#8.
std::string PrivateKeyPem(EVP_PKEY* key) {
  return pemText(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string TraditionalPrivateKeyPem(EVP_PKEY* key) {
  return pemText([&](BIO* bio) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace test_support
