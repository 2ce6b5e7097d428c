/*
 * Reduces the calling thread's OpenSSL error queue to one error value.
 */
#include "platform/tls/openssl_error.hpp"

#include <openssl/err.h>

#include "platform/fmt/fmt.hpp"

namespace platform::tls {

errors::Error OpensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // OpenSSL gives null for a code without a known reason text.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return fmt::Errorf("tls: %s: %s", what, reason != nullptr ? reason : "unknown error");
}

}  // namespace platform::tls
