// What every client handshake offers: protocol versions, cipher suites in
// order of preference, key-exchange groups, and the rules for presenting a
// client certificate and for a server's request to renegotiate.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.hpp"

namespace platform::tls {

// Whether the processor has AES and carry-less multiplication instructions,
// which make AES-GCM both faster and constant-time; without them ChaCha20
// comes first.
bool HasAesHardware();

// The TLS 1.2 suites (OpenSSL names, colon-separated) in order of
// preference, and the TLS 1.3 suites likewise.
std::string Tls12CipherList(bool aesHardware);
std::string Tls13CipherSuites(bool aesHardware);

// X25519, P-256, P-384, P-521. OpenSSL sends a TLS 1.3 key share for the
// first only.
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

// Versions, suites, groups, no tickets or session cache, renegotiation
// refused. Errors read "tls: <what>: <reason>".
errors::Error ApplyHandshakePolicy(SSL_CTX* ctx, bool aesHardware);

// Keeps `chain` (the client's certificate first) and `key` with `ctx` and
// installs them on a connection only when its server asks for a
// certificate and the request fits them; otherwise the client answers with
// an empty certificate list. Fails when the key does not belong to chain[0].
errors::Error OfferClientCertificate(SSL_CTX* ctx, const std::vector<std::shared_ptr<X509>>& chain,
                                     const std::shared_ptr<EVP_PKEY>& key);

}  // namespace platform::tls
