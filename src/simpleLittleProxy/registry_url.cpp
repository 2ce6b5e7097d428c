#include "simpleLittleProxy/registry_url.hpp"

#include <boost/url/parse.hpp>
#include <string_view>

#include "platform/fmt/fmt.hpp"
#include "platform/url/url.hpp"

namespace simpleLittleProxy {

namespace errors = platform::errors;

errors::Result<RegistryOrigin> ParseRegistryOrigin(const std::string& remoteScheme,
                                                   const std::string& remoteHost) {
  auto authority = boost::urls::parse_authority(remoteHost);
  if (!authority) return platform::fmt::Errorf("invalid registry host %q", remoteHost);
  RegistryOrigin origin;
  origin.scheme = remoteScheme;
  origin.schemeId = boost::urls::string_to_scheme(remoteScheme);
  origin.encodedHost = authority->encoded_host();
  origin.hostType = authority->host_type();
  if (origin.hostType == boost::urls::host_type::ipv4) origin.ipv4 = authority->host_ipv4_address();
  if (origin.hostType == boost::urls::host_type::ipv6) origin.ipv6 = authority->host_ipv6_address();
  if (const std::string_view port = authority->port(); !port.empty()) {
    origin.port = platform::url::PortNumber(port);
    if (!origin.port) return platform::fmt::Errorf("invalid registry host %q", remoteHost);
  }
  return origin;
}

boost::urls::url RegistryUrl(const boost::urls::url& incoming, const RegistryOrigin& origin) {
  boost::urls::url u;
  // Room for the registry's parts up front: each setter would grow it anew.
  u.reserve(incoming.size() + origin.scheme.size() + origin.encodedHost.size() + 16);
  u = incoming;
  if (origin.schemeId != boost::urls::scheme::unknown) {
    u.set_scheme_id(origin.schemeId);
  } else {
    u.set_scheme(origin.scheme);
  }
  switch (origin.hostType) {
    case boost::urls::host_type::ipv4:
      u.set_host_ipv4(origin.ipv4);
      break;
    case boost::urls::host_type::ipv6:
      u.set_host_ipv6(origin.ipv6);
      break;
    case boost::urls::host_type::name:
      u.set_encoded_host_name(origin.encodedHost);
      break;
    default:
      u.set_encoded_host(origin.encodedHost);
  }
  if (origin.port) {
    u.set_port_number(*origin.port);
  } else {
    u.remove_port();
  }
  return u;
}

}  // namespace simpleLittleProxy
