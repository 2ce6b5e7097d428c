/*
 * Turns the text of an API key into an RSA key in two steps, Base64 and then PKCS#1. A failing
 * step logs its detailed cause and gives the caller a fixed text without it.
 */
#include "api_keys/key_string.hpp"

#include "platform/crypto/base64.hpp"
#include "platform/log/log.hpp"

namespace api_keys {

namespace crypto = platform::crypto;
namespace errors = platform::errors;
namespace log = platform::log;

errors::Result<crypto::RsaPrivateKey> DecodeKeyString(std::string_view privateKeyString) {
  auto der = crypto::DecodeBase64(privateKeyString);
  if (!der) {
    log::Errorf("failed decoding private key: %s", der.Err().Text());
    return errors::New("failed decoding private key");
  }
  auto key = crypto::DecodePKCS1PrivateKey(*der);
  if (!key) {
    log::Errorf("failed converting to private key: %s", key.Err().Text());
    return errors::New("failed converting to private key");
  }
  return key;
}

}  // namespace api_keys
