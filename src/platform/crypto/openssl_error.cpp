/*
 * Reads the oldest code before emptying the queue, since clearing first would lose it; a code of 0
 * means nothing was queued.
 */
#include "platform/crypto/openssl_error.hpp"

#include <openssl/err.h>

#include <array>

namespace platform::crypto {

std::string TakeOpenSslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace platform::crypto
