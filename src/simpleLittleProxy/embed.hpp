// The forwarding proxy: a loopback listener whose every request goes to the
// registry through the API-key authenticating client, the answer streamed
// back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http_clients/kest_client.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http_server/handler.hpp"

namespace simpleLittleProxy {

// Takes a client of its own from the factory (without an overall time
// limit), opens 127.0.0.1:<port>, starts serving in the background and
// gives the port bound. "failed starting proxy listener: <cause>" when the
// listener cannot be opened.
platform::errors::Result<std::int64_t> RunProxyServerBackground(std::string externalServerScheme,
                                                                std::string externalServerHost,
                                                                std::int64_t port);

// The forwarding handler for the registry at remoteScheme://remoteHost,
// served on 127.0.0.1:listeningPort: URLs in answers that name the registry
// are turned into ones of the proxy (RewriteRegistryUrls), under the Host
// the tool sent, or this address when it sent none.
platform::http_server::Handler handleFuncWrapper(
    std::shared_ptr<http_clients::KestHttpClient> client, std::string remoteScheme,
    std::string remoteHost, std::int64_t listeningPort);

}  // namespace simpleLittleProxy
