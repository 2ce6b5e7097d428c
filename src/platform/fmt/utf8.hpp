// UTF-8 decoding by rune, with the strict rules of the standard: overlong
// forms, surrogates and values above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::fmt {

struct Rune {
  char32_t value;    // the character; meaningless when !valid
  std::size_t size;  // bytes consumed: 1 for an invalid byte
  bool valid;
};

// Decodes the character that starts at `text[pos]` (pos < text.size()).
Rune DecodeRune(std::string_view text, std::size_t pos);

}  // namespace platform::fmt
