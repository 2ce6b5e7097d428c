// What the metrics listener serves: "/healthz" and "/metrics".
#pragma once

#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http_server/handler.hpp"

namespace metrics {

// GET or HEAD "/healthz": 200 "ok", or 503 "draining" once SetDraining was
// called. GET or HEAD "/metrics": the counters in the text format. Other
// paths 404, other methods 405.
platform::http_server::Handler Endpoint();

// The value of SLP_METRICS_PORT: decimal digits naming 1-65535. Error:
// "SLP_METRICS_PORT=\"<text>\": not a port number (1-65535)".
platform::errors::Result<int> ParsePort(std::string_view text);

}  // namespace metrics
