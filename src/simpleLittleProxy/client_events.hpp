// What the proxy's own client does with its token events: each exchange is
// logged, and counted too while metrics are on. Start-up's client has none,
// so that start-up's log stays as it is.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api_keys/events.hpp"

namespace simpleLittleProxy {

std::shared_ptr<api_keys::Events> proxyClientEvents();

// The log line of one exchange: "session token exchange for first use
// took 3.1ms: ok", "... after a 401 refusal took 1.2s: failed: <text>".
std::string exchangeLogLine(api_keys::Events::Cause cause, std::chrono::nanoseconds took,
                            const platform::errors::Error& failure);

}  // namespace simpleLittleProxy
