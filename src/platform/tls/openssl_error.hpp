// OpenSSL failures of the TLS set-up, as error values.
#pragma once

#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::tls {

// "tls: <what>: <reason>" from the earliest queued OpenSSL error; the queue
// is emptied, so a stale entry never shows up in a later error.
errors::Error OpensslError(std::string_view what);

}  // namespace platform::tls
