#include "platform/tls/handshake_policy.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <string_view>

#include "platform/tls/openssl_error.hpp"

namespace platform::tls {

namespace {

// Protocol versions: TLS 1.2 and 1.3 only.
//
// OpenSSL 3.0 at the default security level still offers TLS 1.0 and 1.1
// when the minimum allows them, and its default security callback passes
// both versions (SSL_SECOP_VERSION). The handshake then dies on the
// server's key exchange: TLS 1.0/1.1 sign it with MD5+SHA-1 (RSA) or SHA-1
// (ECDSA), which the default callback refuses (SSL_SECOP_SIGALG_SUPPORTED,
// 67 and 64 bits), failing with "legacy sigalg disallowed or unsupported".
// A security callback that also passes those two digests while the
// negotiated version is below 1.2 does complete a TLS 1.0 handshake, but
// that is a weaker signature check, not a version switch. Every check stays
// at the default level, so the minimum is TLS 1.2.
constexpr int kMinVersion = TLS1_2_VERSION;

// The suites that follow the AES-or-ChaCha20 head in either order. No RC4,
// no CBC with SHA-256. The 3DES suites (ECDHE-RSA-DES-CBC3-SHA,
// DES-CBC3-SHA) would come last, but Debian's OpenSSL 3 has none of them
// at any security level (no weak-ssl-ciphers), and an unknown name is
// silently dropped; they are left out rather than offered by some builds.
constexpr std::string_view kTls12Tail =
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";

// OpenSSL only warns with no_renegotiation and then goes on reading, so the
// application data that follows the server's HelloRequest would still be
// taken. Once that alert has gone out, the connection counts as closed by
// the peer: the read that met the request ends, and nothing else from that
// server is accepted on it.
void endAtRenegotiationRequest(int writeP, int, int contentType, const void* buf, std::size_t len,
                               SSL* ssl, void*) {
  if (writeP == 0 || contentType != SSL3_RT_ALERT || len != 2) return;
  if (static_cast<const unsigned char*>(buf)[1] != SSL_AD_NO_RENEGOTIATION) return;
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
}

// The client certificate lives in ex_data of the SSL_CTX, so it goes away
// with the context, and reaches the context only through presentCertificate.
struct ClientCertificate {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<EVP_PKEY> key;
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates{
      nullptr, [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }};
};

void freeClientCertificate(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientCertificate*>(ptr);
}

int clientCertificateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeClientCertificate);
  return index;
}

// Runs when a server's CertificateRequest has been read. Installing nothing
// makes OpenSSL answer with an empty Certificate message.
int presentCertificate(SSL* ssl, void*) {
  const auto* cert =
      static_cast<const ClientCertificate*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), clientCertificateIndex()));
  if (cert == nullptr) return 1;
  const int fit = SSL_check_chain(ssl, cert->leaf.get(), cert->key.get(), cert->intermediates.get());
  // A signature algorithm of the request fits the key (and the chain's own
  // signatures)...
  const bool signs = (fit & CERT_PKEY_VALID) != 0 && (fit & CERT_PKEY_SIGN) != 0;
  // ...and, when the server names authorities, one of them issued a
  // certificate of the chain.
  const STACK_OF(X509_NAME)* authorities = SSL_get0_peer_CA_list(ssl);
  const bool issuer = authorities == nullptr || sk_X509_NAME_num(authorities) == 0 ||
                      (fit & CERT_PKEY_ISSUER_NAME) != 0;
  if (!signs || !issuer) return 1;
  if (SSL_use_certificate(ssl, cert->leaf.get()) != 1 || SSL_use_PrivateKey(ssl, cert->key.get()) != 1 ||
      SSL_set1_chain(ssl, cert->intermediates.get()) != 1)
    return 0;
  return 1;
}

}  // namespace

bool HasAesHardware() {
#if defined(__APPLE__)
  // Every Mac that runs a macOS of this decade has them: AES-NI and
  // PCLMULQDQ on Intel, the ARMv8 AES and PMULL instructions on Apple
  // silicon. (Apple's toolchain also lacks the x86-64 runtime behind
  // __builtin_cpu_supports.)
  return true;
#elif (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return has;
#elif defined(__aarch64__) && defined(__linux__)
  static const bool has = [] {
    const unsigned long caps = getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
  }();
  return has;
#else
  return false;
#endif
}

std::string Tls12CipherList(bool aesHardware) {
  const std::string_view head =
      aesHardware ? "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
                    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
                    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
                  : "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
                    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
                    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:";
  return std::string(head) + std::string(kTls12Tail);
}

std::string Tls13CipherSuites(bool aesHardware) {
  return aesHardware ? "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"
                     : "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
}

errors::Error ApplyHandshakePolicy(SSL_CTX* ctx, bool aesHardware) {
  if (SSL_CTX_set_min_proto_version(ctx, kMinVersion) != 1) return OpensslError("setting the minimum version");
  // OpenSSL lists the TLS 1.3 suites ahead of these in the ClientHello,
  // whatever the order of the calls; each server picks within its version.
  if (SSL_CTX_set_cipher_list(ctx, Tls12CipherList(aesHardware).c_str()) != 1)
    return OpensslError("setting the TLS 1.2 cipher suites");
  if (SSL_CTX_set_ciphersuites(ctx, Tls13CipherSuites(aesHardware).c_str()) != 1)
    return OpensslError("setting the TLS 1.3 cipher suites");
  if (SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) != 1)
    return OpensslError("setting the key-exchange groups");
  // Every handshake is a full one: no tickets, no cached sessions. No ALPN
  // is configured, so none is offered.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_msg_callback(ctx, endAtRenegotiationRequest);
  return {};
}

errors::Error OfferClientCertificate(SSL_CTX* ctx, const std::vector<std::shared_ptr<X509>>& chain,
                                     const std::shared_ptr<EVP_PKEY>& key) {
  if (chain.empty()) return {};
  if (!key) return errors::New("tls: client certificate given without its key");
  ERR_set_mark();
  const bool matches = X509_check_private_key(chain.front().get(), key.get()) == 1;
  ERR_pop_to_mark();
  if (!matches) return errors::New("tls: private key does not match public key");

  auto cert = std::make_unique<ClientCertificate>();
  cert->leaf = chain.front();
  cert->key = key;
  cert->intermediates.reset(sk_X509_new_null());
  if (!cert->intermediates) return OpensslError("adding to the client chain");
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(cert->intermediates.get(), chain[i].get()) == 0) return OpensslError("adding to the client chain");
    X509_up_ref(chain[i].get());
  }
  const int index = clientCertificateIndex();
  if (index < 0) return OpensslError("keeping the client certificate");
  auto* previous = static_cast<ClientCertificate*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, cert.get()) != 1) return OpensslError("keeping the client certificate");
  cert.release();
  delete previous;
  SSL_CTX_set_cert_cb(ctx, presentCertificate, nullptr);
  return {};
}

}  // namespace platform::tls
