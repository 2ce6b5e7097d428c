// The JSON of the shake answer: the answer's record, then the session data
// mapped onto the session record, whose own JSON must read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"
#include "cent_common/exchange.hpp"
#include "check.hpp"
#include "platform/json/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto resp = cent_common::DecodeShakeResp(input);
  if (!resp) return 0;
  auto payload = types::AuthPayloadFromData(resp->Data);
  if (!payload) return 0;

  // The reader's strings are valid UTF-8, so the writer keeps them as they are.
  const std::string encoded = types::Encode(*payload);
  auto value = platform::json::Read(encoded);
  FUZZ_CHECK(value);
  auto back = types::AuthPayloadFromData(*value);
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->UserName == payload->UserName && back->Token == payload->Token &&
             back->SessionId == payload->SessionId);
  return 0;
}
