// The TLS file settings that start-up hands to the TLS settings builder.
#pragma once

#include <string>

namespace cent_common {

// Paths are used as given; an empty text means the option was not given.
struct TLSCerts {
  bool UseTLS = false;         // recorded, not consulted
  std::string RootCert;        // not consulted
  std::string ClientKeyStore;  // not consulted
  std::string KeyStorePass;    // not consulted
  std::string ClientCert;      // PEM: the client certificate, then intermediates
  std::string ClientCertKey;   // PEM: the client certificate's private key
  std::string CACert;          // PEM: CA certificates trusted besides the system's roots
  bool SkipTLSVerification = false;
};

}  // namespace cent_common
