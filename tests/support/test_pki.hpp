// Certificates for tests, made at test time with OpenSSL: a throw-away
// certificate authority that issues server and client certificates.
// Nothing here is ever written to disk unless a test asks for PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct Identity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

class TestCa {
 public:
  // A self-signed CA with an EC P-256 key, valid from an hour ago for a day.
  explicit TestCa(std::string_view commonName = "slp test CA");

  const Identity& identity() const { return identity_; }

  // A certificate for `commonName` signed by this CA with the given subject
  // alternative names. `server`: for TLS servers, else for TLS clients.
  Identity Issue(std::string_view commonName, const std::vector<std::string>& dnsNames,
                 const std::vector<std::string>& ipAddresses, bool server = true) const;

  // A store that trusts this CA only.
  std::shared_ptr<X509_STORE> TrustStore() const;

 private:
  Identity identity_;
};

std::string CertificatePem(X509* certificate);
std::string PrivateKeyPem(EVP_PKEY* key);
// The key in its algorithm's own form: "RSA PRIVATE KEY" (PKCS#1) or
// "EC PRIVATE KEY" (SEC 1).
std::string TraditionalPrivateKeyPem(EVP_PKEY* key);

}  // namespace test_support
