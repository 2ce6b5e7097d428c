// The observers that feed the counters: one for the proxy's listener, one
// for the transport of the proxy's client.
#pragma once

#include <memory>

#include "platform/http/observer.hpp"
#include "platform/http_server/observer.hpp"

namespace metrics {

std::shared_ptr<platform::http_server::Observer> LocalTraffic();
std::shared_ptr<platform::http::TransportObserver> RegistryTraffic();

}  // namespace metrics
