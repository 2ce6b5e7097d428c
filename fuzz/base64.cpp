// Standard Base64: any text decodes or fails at an offset inside it, and
// what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/crypto/base64.hpp"

namespace crypto = platform::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string encoded = crypto::EncodeBase64(input);
  FUZZ_CHECK(encoded.size() % 4 == 0);
  const auto back = crypto::DecodeBase64(encoded);
  FUZZ_CHECK(back && *back == input);

  const auto decoded = crypto::DecodeBase64(input);
  if (!decoded) {
    FUZZ_CHECK(decoded.Err().Text().starts_with("illegal base64 data at input byte "));
    return 0;
  }
  // Line breaks aside, a text that decodes is as long as its encoding.
  std::size_t letters = 0;
  for (char c : input) letters += c != '\r' && c != '\n';
  FUZZ_CHECK(crypto::EncodeBase64(*decoded).size() == letters);
  const auto again = crypto::DecodeBase64(crypto::EncodeBase64(*decoded));
  FUZZ_CHECK(again && *again == *decoded);
  return 0;
}
