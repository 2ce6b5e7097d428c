// TLS settings of an HTTP client: whom to trust, what to present, and
// whether to check the server at all.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <vector>

namespace platform::tls {

struct ClientSettings {
  // Roots that server chains must lead to; null means the system's default
  // verify paths.
  std::shared_ptr<X509_STORE> trustPool;
  // Completes trustPool (the system's roots); called before a context first
  // uses the pool, maybe more than once. Loading the system's bundle takes
  // tens of milliseconds that a client of plain-http servers never spends.
  std::function<void()> completeTrustPool;
  // The client certificate first, then the intermediates to send with it;
  // empty when the client presents no certificate.
  std::vector<std::shared_ptr<X509>> clientChain;
  // The private key of clientChain[0]; null when clientChain is empty.
  std::shared_ptr<EVP_PKEY> clientKey;
  // Accept any server certificate and name. For tests and lab set-ups only.
  bool insecureSkipVerify = false;
};

}  // namespace platform::tls
