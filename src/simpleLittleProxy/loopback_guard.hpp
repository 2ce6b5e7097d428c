// Refuses requests that a web browser may have been made to send: the proxy
// attaches the registry's credentials to whatever reaches it, so a page that
// reaches 127.0.0.1 (by DNS rebinding, or cross-site) must not get through.
#pragma once

#include <string_view>

#include "platform/http_server/handler.hpp"

namespace simpleLittleProxy {

// localhost, 127.0.0.0/8 and [::1], with or without a port.
bool isLoopbackHost(std::string_view hostAndPort);

// A handler that answers 403 to an origin-form request whose "Host" is there
// and is not a loopback name, and to any request with an "Origin" that is not a loopback
// origin; every other request goes to `next`. Absolute-form requests (tools
// that use this as their HTTP proxy) are judged by "Origin" only.
platform::http_server::Handler refuseBrowserRequests(platform::http_server::Handler next);

}  // namespace simpleLittleProxy
