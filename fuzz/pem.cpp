// PEM decoding as the key file and the certificate files are read: the
// first block, every block, and the first block's bytes as a PKCS#1 key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/crypto/pem.hpp"
#include "platform/crypto/rsa.hpp"

namespace crypto = platform::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto first = crypto::DecodePem(input);
  // Rest is the tail of the text.
  FUZZ_CHECK(first.Rest.data() >= input.data() &&
             first.Rest.data() + first.Rest.size() == input.data() + input.size());
  const auto all = crypto::DecodeAllPem(input);
  FUZZ_CHECK(all.empty() == !first.Block);
  if (!first.Block) {
    FUZZ_CHECK(first.Rest.size() == input.size());
    return 0;
  }
  FUZZ_CHECK(all.front().Type == first.Block->Type && all.front().Bytes == first.Block->Bytes);
  (void)crypto::DecodePKCS1PrivateKey(first.Block->Bytes);
  return 0;
}
