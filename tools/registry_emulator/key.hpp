// The public half of the API key: what the registry enciphers hand secrets
// with.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace registry_emulator {

// The RSA public key in the first well-formed PEM block of `pem`. A block
// labelled "PUBLIC KEY" is read as a SubjectPublicKeyInfo; any other block
// as a PKCS#1 RSA private key, whatever its label, as the proxy reads its
// key file, so both are given the same file. Only the public half is kept.
// Errors: "no PEM data found", the key parser's text, "not an RSA key".
platform::errors::Result<std::shared_ptr<EVP_PKEY>> PublicKeyFromPem(std::string_view pem);

// RSAES-OAEP encryption of `plaintext` under `key` with SHA-256 as hash and
// mask generation hash and an empty label. Fails with OpenSSL's text, for
// instance for a plaintext too long for the modulus.
platform::errors::Result<std::string> EncryptOAEP(EVP_PKEY* key, std::string_view plaintext);

}  // namespace registry_emulator
