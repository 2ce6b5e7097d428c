// The blob store over HTTP: every path that no other handler serves names
// a blob. PUT and POST store a body, GET and HEAD serve it (single ranges,
// gzip when the settings ask for it), DELETE removes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "registry_emulator/exchange.hpp"

namespace registry_emulator {

// Serves the blob at `path` as the request's method says; 405 for other
// methods.
template <class Stream>
boost::asio::awaitable<void> blobRequest(Exchange<Stream>& x, std::string_view path);

}  // namespace registry_emulator
