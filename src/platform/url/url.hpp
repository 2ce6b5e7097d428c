// The URL parser: generic URI syntax (RFC 3986), absolute URIs and relative
// references alike, with the scheme lower-cased.
#pragma once

#include <boost/url/host_type.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::url {

// Parses `text`. The error reads `parse "<text>": <reason>`.
errors::Result<boost::urls::url> Parse(std::string_view text);

// Host and port as they stand in the authority ("example.com:8443",
// "[::1]:80"); empty without an authority.
std::string HostAndPort(const boost::urls::url_view_base& u);

// `host` as an authority writes it: an IP literal (IPv6 or IPvFuture, given
// without brackets) inside brackets, as "[::1]", any other host as it is.
std::string AuthorityHost(std::string_view host, boost::urls::host_type type);

// The number a URL's port text stands for ("8443"); none when the text is
// not a decimal number up to 65535. The grammar admits any run of digits,
// and Boost 1.81's own port_number() wraps those past 16 bits.
std::optional<std::uint16_t> PortNumber(std::string_view text);

// The port that `scheme` ("http", "https", in any case) implies when a URL
// names none; none for any other scheme.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

}  // namespace platform::url
