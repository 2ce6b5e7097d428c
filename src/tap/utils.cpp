/*
 * Reads a PEM file, parses its RSA key, encodes it afresh and returns it as Base64. Each step runs
 * only if the one before succeeded.
 */
#include "tap/utils.hpp"

#include "platform/crypto/base64.hpp"
#include "platform/crypto/pem.hpp"
#include "platform/crypto/rsa.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/fs/fs.hpp"

namespace tap {

namespace crypto = platform::crypto;
namespace errors = platform::errors;
namespace fmt = platform::fmt;

errors::Result<std::string> ExtractKeyStringFromPem(const std::string& filePath) {
  auto contents = platform::fs::ReadFile(filePath);
  if (!contents) return contents.Err();
  auto pem = crypto::DecodePem(*contents);
  // DecodePem reports a missing block without an error of its own, so the text is made here.
  if (!pem.Block) return fmt::Errorf("no PEM data found in %s", filePath);
  auto key = crypto::DecodePKCS1PrivateKey(pem.Block->Bytes);
  if (!key) return key.Err();
  return crypto::EncodeBase64(crypto::EncodePKCS1PrivateKey(*key));
}

}  // namespace tap
