// Tells the service manager how the service stands (systemd's readiness
// protocol): one datagram on the Unix socket that NOTIFY_SOCKET names.
#pragma once

#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::service {

// Sends `state` ("READY=1\nSTATUS=...", "STOPPING=1") when NOTIFY_SOCKET is
// set; without it, and on systems without the protocol, does nothing. A
// path that begins with "@" is in the abstract namespace. Errors: the
// socket cannot be made, the path is too long, or the send failed.
errors::Error NotifyServiceManager(std::string_view state);

}  // namespace platform::service
