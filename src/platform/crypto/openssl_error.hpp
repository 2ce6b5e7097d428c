// The text of OpenSSL's thread-local error queue, for errors whose cause is
// an OpenSSL call.
#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

// The text of the earliest queued error, or `fallback` when the queue is
// empty. Empties the queue either way, so a stale entry never shows up in a
// later, unrelated error.
std::string TakeOpenSslError(std::string_view fallback);

// Empties the queue without reading it.
void ClearOpenSslErrors();

}  // namespace platform::crypto
