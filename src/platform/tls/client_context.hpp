// Building the OpenSSL client context of one HTTP transport from its
// settings, preparing each connection (server name, name checks), and the
// texts of handshake failures.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/tls/client_settings.hpp"

namespace platform::tls {

// A client context with the handshake policy of handshake_policy.hpp: peer
// verification unless skipped, the client certificate, chain and key when
// given (presented only when a server's request fits them). Errors read
// "tls: <reason>".
errors::Result<std::shared_ptr<boost::asio::ssl::context>> NewClientContext(
    const ClientSettings& settings);

// Prepares one connection to `host` (a name or an IP literal, without
// brackets or port): SNI for names only, never for IP literals; when
// `verify`, the certificate must match the name or the address.
errors::Error PrepareClientConnection(SSL* ssl, const std::string& host, bool verify);

// The text of a failed handshake: certificate failures read
// "tls: failed to verify certificate: x509: ...", others "tls: <reason>".
std::string HandshakeFailureText(const boost::system::error_code& error, const SSL* ssl);

// The "x509: ..." text of an OpenSSL verification result.
std::string VerifyResultText(long result);

// Whether `host` is an IPv4 or IPv6 literal.
bool IsIpLiteral(std::string_view host);

}  // namespace platform::tls
