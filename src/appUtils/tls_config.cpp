/*
 * Turns the certificate options into TLS client settings. The CA file and the client pair are read
 * at once, so a bad file fails here and not at the first connection, while the system's roots wait
 * in a callback that fills the same trust pool later.
 */
#include "appUtils/tls_config.hpp"

#include <mutex>

#include "appUtils/key_pair.hpp"
#include "appUtils/system_roots.hpp"
#include "platform/crypto/pem.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/fs/fs.hpp"

namespace appUtils {

namespace errors = platform::errors;

errors::Error appendRootCert(const std::string& certFilePath, X509_STORE* caCertPool) {
  auto pem = platform::fs::ReadFile(certFilePath);
  if (!pem) return pem.Err();
  bool added = false;
  for (const auto& block : platform::crypto::DecodeAllPem(*pem)) {
    // Blocks passed over here do not count as added, so a file holding just a private key ends in
    // the error below.
    if (block.Type != "CERTIFICATE" || !block.Headers.empty()) continue;
    auto cert = parseCertificate(block.Bytes);
    if (!cert) continue;
    // A certificate already in the pool stays there once.
    X509_STORE_add_cert(caCertPool, cert->get());
    added = true;
  }
  if (!added) return platform::fmt::Errorf("Could not add %v to Root Certificates", certFilePath);
  return {};
}

errors::Result<platform::tls::ClientSettings> TLSClientConfiguration(cent_common::TLSCerts certs) {
  std::shared_ptr<X509_STORE> pool(X509_STORE_new(), X509_STORE_free);

  if (!certs.CACert.empty()) {
    if (auto err = appendRootCert(certs.CACert, pool.get())) return err;
  }

  platform::tls::ClientSettings settings;
  // With only one of the two paths given, neither file is read and no client certificate is set.
  if (!certs.ClientCert.empty() && !certs.ClientCertKey.empty()) {
    auto pair = loadX509KeyPair(certs.ClientCert, certs.ClientCertKey);
    if (!pair) return pair.Err();
    settings.clientChain = std::move(pair->chain);
    settings.clientKey = std::move(pair->key);
  }
  // The system's roots join when a TLS connection first needs them; when
  // they cannot be obtained only the CA file's certificates are trusted.
  auto once = std::make_shared<std::once_flag>();
  // The callback shares ownership of both the flag and the pool, so copies of it still add the
  // roots once, to the pool the settings hold. It must capture the pool before the move below
  // empties the local pointer.
  settings.completeTrustPool = [once, pool] {
    std::call_once(*once, [&pool] { addSystemRoots(pool.get()); });
  };
  settings.trustPool = std::move(pool);
  settings.insecureSkipVerify = certs.SkipTLSVerification;
  return settings;
}

}  // namespace appUtils
