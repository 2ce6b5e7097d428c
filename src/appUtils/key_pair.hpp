// Loading a client certificate chain and its private key from PEM files,
// with the checks that they belong together.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace appUtils {

struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;  // own certificate first
  std::shared_ptr<EVP_PKEY> key;
};

// Reads the certificate file, then the key file; errors as the TLS layer
// words them ("tls: failed to find any PEM data in certificate input", ...).
platform::errors::Result<KeyPair> loadX509KeyPair(const std::string& certFile,
                                                  const std::string& keyFile);

// The same from the files' contents.
platform::errors::Result<KeyPair> x509KeyPair(std::string_view certPem, std::string_view keyPem);

// One DER certificate, which must be the whole of `der`.
platform::errors::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der);

}  // namespace appUtils
