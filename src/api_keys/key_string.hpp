// The API key string: standard Base64 of an RSA private key's PKCS#1 DER,
// decoded into the key with which the token exchange decrypts its secret.
#pragma once

#include <string_view>

#include "platform/crypto/rsa.hpp"
#include "platform/errors/errors.hpp"

namespace api_keys {

// Decodes `privateKeyString` (Base64 with CR and LF skipped) and then the
// PKCS#1 key with the acceptance checks of platform::crypto. The returned
// errors carry fixed texts, "failed decoding private key" or "failed
// converting to private key"; the cause goes to the error log line written
// just before ("failed decoding private key: <decoder's text>", "failed
// converting to private key: <parser's text>").
platform::errors::Result<platform::crypto::RsaPrivateKey> DecodeKeyString(
    std::string_view privateKeyString);

}  // namespace api_keys
