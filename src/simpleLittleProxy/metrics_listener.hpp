// The second listener, on 127.0.0.1:$SLP_METRICS_PORT, for health and
// metrics; none when the variable is unset or empty.
#pragma once

#include <memory>
#include <string>

#include "platform/errors/errors.hpp"
#include "platform/http_server/server.hpp"

namespace simpleLittleProxy {

// Reads SLP_METRICS_PORT; when it names a port, turns counting on and opens
// the listener there (not serving yet), else gives null. Errors:
// "SLP_METRICS_PORT=\"x\": not a port number (1-65535)", "failed starting
// metrics listener: listen tcp 127.0.0.1:9100: bind: address already in use".
platform::errors::Result<std::unique_ptr<platform::http_server::Server>> ListenForMetrics();

// Serves health and metrics behind the loopback guard, for as long as the
// process lives.
void ServeMetrics(std::unique_ptr<platform::http_server::Server> server);

}  // namespace simpleLittleProxy
