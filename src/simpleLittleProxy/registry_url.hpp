// Where a local request goes: its target aimed at the registry, the
// registry's scheme and authority in place of the tool's.
#pragma once

#include <boost/url/host_type.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"

namespace simpleLittleProxy {

// The registry's scheme and authority, read once for every request, with
// what the URL setters would otherwise parse out of them again each time.
struct RegistryOrigin {
  std::string scheme;
  boost::urls::scheme schemeId = boost::urls::scheme::unknown;
  std::string encodedHost;
  boost::urls::host_type hostType = boost::urls::host_type::name;
  boost::urls::ipv4_address ipv4;
  boost::urls::ipv6_address ipv6;
  std::optional<std::uint16_t> port;
};

// The origin of the registry at remoteScheme://remoteHost ("host",
// "host:port", "[v6]:port"); "invalid registry host \"<host>\"" when the
// host is not an authority or its port is not a number up to 65535.
platform::errors::Result<RegistryOrigin> ParseRegistryOrigin(const std::string& remoteScheme,
                                                             const std::string& remoteHost);

// `incoming` (a request target as the local server parsed it) with the
// registry's scheme, host and port; its path, query and anything else as
// the tool sent them.
boost::urls::url RegistryUrl(const boost::urls::url& incoming, const RegistryOrigin& origin);

}  // namespace simpleLittleProxy
