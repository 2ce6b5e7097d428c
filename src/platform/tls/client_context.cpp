#include "platform/tls/client_context.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cctype>

#include "platform/tls/handshake_policy.hpp"
#include "platform/tls/openssl_error.hpp"

namespace platform::tls {
namespace ssl = boost::asio::ssl;

namespace {

// The cast matters: std::tolower is undefined for a negative char.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Verification fills a certificate's cache of its extensions the first
// time it meets the certificate, and OpenSSL 3.0 lets two handshakes that
// meet it at once both write that cache while the other reads it. Filled
// here, before any handshake, the pool's certificates are only read.
void cacheExtensions(X509_STORE* pool) {
  if (X509_STORE_lock(pool) != 1) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_check_purpose(cert, -1, 0);
  }
  X509_STORE_unlock(pool);
}

}  // namespace

errors::Result<std::shared_ptr<ssl::context>> NewClientContext(const ClientSettings& settings) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (auto err = ApplyHandshakePolicy(ctx, HasAesHardware())) return err;

  if (settings.insecureSkipVerify) {
    context->set_verify_mode(ssl::verify_none);
  } else {
    context->set_verify_mode(ssl::verify_peer);
    if (settings.trustPool) {
      if (settings.completeTrustPool) settings.completeTrustPool();
      cacheExtensions(settings.trustPool.get());
      SSL_CTX_set1_cert_store(ctx, settings.trustPool.get());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return OpensslError("loading the system's trusted roots");
    }
  }

  // Not on the context: presented per connection, and only when it fits
  // the server's request.
  if (auto err = OfferClientCertificate(ctx, settings.clientChain, settings.clientKey)) return err;
  return context;
}

errors::Error PrepareClientConnection(SSL* ssl, const std::string& host, bool verify) {
  const bool ip = IsIpLiteral(host);
  // Server name indication carries names only (RFC 6066 section 3).
  if (!ip && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return OpensslError("setting the server name");
  if (!verify) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill its whole label: *.example.com can match, w*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  if (ok != 1) return OpensslError("setting the name to verify");
  return {};
}

std::string VerifyResultText(long result) {
  switch (result) {
    // These five all mean that no trusted root was reached; a self-signed server certificate gets
    // this text, an expired one OpenSSL's own.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

std::string HandshakeFailureText(const boost::system::error_code& error, const SSL* ssl) {
  if (error.category() == boost::asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(error.value());
    // The generic reason hides the cause, which only the connection's verify result holds; without
    // `ssl` the generic text is used.
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
      const long result = SSL_get_verify_result(ssl);
      if (result != X509_V_OK)
        return "tls: failed to verify certificate: " + VerifyResultText(result);
    }
    // The library name that Asio appends says nothing to a reader.
    if (const char* reason = ERR_reason_error_string(code)) return std::string("tls: ") + reason;
  }
  if (error == boost::asio::error::eof || error == ssl::error::stream_truncated)
    return "tls: handshake: EOF";
  return "tls: " + lowerFirst(error.message());
}

// Parses only, with no name lookup; a bracketed IPv6 literal fails and so counts as a name.
bool IsIpLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace platform::tls
