// Standard Base64 (RFC 4648, section 4): the alphabet A-Z a-z 0-9 + / with
// "=" padding to a multiple of four characters.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::crypto {

// The padded encoding of `bytes`, without line breaks.
std::string EncodeBase64(std::string_view bytes);

// The bytes encoded by `text`. CR and LF are skipped wherever they stand;
// bits of the last character below the last whole byte are dropped ("Zh=="
// reads as "f"). Any other character outside the alphabet, or a missing or
// misplaced "=", fails with "illegal base64 data at input byte N", N being
// the offset in `text` of the offending character (the length of `text`
// when input ends too early).
errors::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace platform::crypto
