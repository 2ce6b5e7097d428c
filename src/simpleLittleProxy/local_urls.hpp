// Keeps the tool on the proxy: URLs in the registry's answer that send the
// tool to the registry itself (an upload's "Location" built from the Host
// the registry saw) are turned into URLs of the proxy. A tool that followed
// them would bypass the TLS settings and the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "simpleLittleProxy/registry_url.hpp"

namespace simpleLittleProxy {

// `url` with the registry's origin replaced by "http://<localAuthority>",
// its path, query and fragment as they stand; nothing when `url` is not an
// absolute URL of exactly the registry's origin: same scheme and host
// (without case; IPv4 and IPv6 literals by address), same port (the
// scheme's default filled in), and no user information. Relative
// references, other origins and texts that do not parse give nothing.
std::optional<std::string> LocalUrl(std::string_view url, const RegistryOrigin& registry,
                                    std::string_view localAuthority);

// A "Link" value with each "<URI-reference>" mapped by LocalUrl; nothing
// when none changes or the value does not parse (an unclosed "<" or
// quoted string).
std::optional<std::string> LocalLinks(std::string_view link, const RegistryOrigin& registry,
                                      std::string_view localAuthority);

// Rewrites "Location", "Content-Location" and "Link" in a registry answer's
// fields; every other field stays as it is.
void RewriteRegistryUrls(platform::http::Header& fields, const RegistryOrigin& registry,
                         std::string_view localAuthority);

}  // namespace simpleLittleProxy
