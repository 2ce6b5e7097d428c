// DER and PKCS#1 private keys: the strict DER reader walked over any
// input, and the key decoder, whose accepted keys must encode to a DER
// that decodes to the same numbers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "platform/crypto/der.hpp"
#include "platform/crypto/rsa.hpp"

namespace crypto = platform::crypto;
namespace der = platform::crypto::der;

namespace {

// Reads every element, descending into constructed ones.
void walk(std::string_view data, int depth) {
  der::Reader in(data);
  while (!in.Empty()) {
    auto element = in.Next();
    if (!element) return;
    FUZZ_CHECK(element->Content.data() >= data.data() &&
               element->Content.data() + element->Content.size() <= data.data() + data.size());
    if ((element->Tag & 0x20) != 0 && depth < 64) walk(element->Content, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  walk(input, 0);
  {
    der::Reader in(input);
    (void)in.Integer("value");
  }

  auto key = crypto::DecodePKCS1PrivateKey(input);
  if (!key) return 0;
  const std::string encoded = crypto::EncodePKCS1PrivateKey(*key);
  auto again = crypto::DecodePKCS1PrivateKey(encoded);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Modulus == key->Modulus && again->PublicExponent == key->PublicExponent &&
             again->PrivateExponent == key->PrivateExponent && again->Primes == key->Primes &&
             again->Exponents == key->Exponents && again->Coefficients == key->Coefficients);
  FUZZ_CHECK(crypto::EncodePKCS1PrivateKey(*again) == encoded);
  return 0;
}
