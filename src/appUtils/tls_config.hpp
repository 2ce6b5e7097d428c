// The TLS client settings built from the certificate options.
#pragma once

#include <openssl/x509_vfy.h>

#include <string>

#include "cent_common/tls_certs.hpp"
#include "platform/errors/errors.hpp"
#include "platform/tls/client_settings.hpp"

namespace appUtils {

// Trust pool (the certificates of CACert, plus a copy of the system's roots
// that completeTrustPool adds, none when they cannot be obtained), the
// client certificate (only when both ClientCert and ClientCertKey are given)
// and the skip-verification switch. Reads every file it names, also when
// verification is skipped; logs nothing. The first failure is the result.
platform::errors::Result<platform::tls::ClientSettings> TLSClientConfiguration(
    cent_common::TLSCerts certs);

// Adds the certificates of the PEM file at `certFilePath` to `caCertPool`:
// every "CERTIFICATE" block without header lines that parses as X.509;
// other blocks are passed over. Fails with the file system's error, or with
// "Could not add <path> to Root Certificates" when not one was found.
platform::errors::Error appendRootCert(const std::string& certFilePath, X509_STORE* caCertPool);

}  // namespace appUtils
