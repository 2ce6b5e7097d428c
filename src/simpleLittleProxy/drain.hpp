// The proxy's orderly stop: on SIGTERM or SIGINT the requests under way
// finish before the process ends, within a limit.
#pragma once

#include <chrono>

namespace simpleLittleProxy {

// From now on the first SIGTERM or SIGINT drains the proxy's server
// (ProxyServer, Server::Drain), turns /healthz to 503 and tells the service
// manager "STOPPING=1"; once no connection is left the process exits with
// status 0. A second signal, or `limit` passing, ends it as the signal
// would. The drain's start and end are logged. Before the proxy serves,
// and with a limit of 0, the signals end the process at once, as they
// would without this.
void DrainOnTerminationSignals(std::chrono::nanoseconds limit);

}  // namespace simpleLittleProxy
