// GET /registry/status: the readiness check that clients make at start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "registry_emulator/exchange.hpp"

namespace registry_emulator {

// 200 "ok" to GET and HEAD, 405 to anything else.
template <class Stream>
boost::asio::awaitable<void> registryStatus(Exchange<Stream>& x);

}  // namespace registry_emulator
