// The URL parser: generic URI syntax (RFC 3986), absolute URIs and relative
// references alike, with the scheme lower-cased.
#pragma once

#include <boost/url/url.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::url {

// Parses `text`. The error reads `parse "<text>": <reason>`.
errors::Result<boost::urls::url> Parse(std::string_view text);

// Host and port as they stand in the authority ("example.com:8443",
// "[::1]:80"); empty without an authority.
std::string HostAndPort(const boost::urls::url_view_base& u);

}  // namespace platform::url
