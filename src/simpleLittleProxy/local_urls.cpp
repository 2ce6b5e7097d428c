#include "simpleLittleProxy/local_urls.hpp"

#include <boost/url/parse.hpp>
#include <cstdint>

#include "platform/fmt/ascii.hpp"
#include "platform/url/url.hpp"

namespace simpleLittleProxy {

namespace fmt = platform::fmt;
namespace http = platform::http;
namespace urls = boost::urls;

namespace {

bool sameHost(const urls::url_view& u, const RegistryOrigin& registry) {
  if (u.host_type() != registry.hostType) return false;
  switch (registry.hostType) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address() == registry.ipv4;
    case urls::host_type::ipv6:
      return u.host_ipv6_address() == registry.ipv6;
    default:
      return fmt::EqualFoldAscii(u.encoded_host(), registry.encodedHost);
  }
}

bool samePort(const urls::url_view& u, const RegistryOrigin& registry) {
  const auto fallback = platform::url::DefaultPort(registry.scheme);
  const std::optional<std::uint16_t> want = registry.port ? registry.port : fallback;
  // "https://r:/x" names the default port, as no port does.
  std::optional<std::uint16_t> got = fallback;
  if (!u.port().empty()) {
    got = platform::url::PortNumber(u.port());
    if (!got) return false;
  }
  return got == want;
}

// A cheap test before the parser: most values are relative references.
bool startsWithScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 &&
         fmt::EqualFoldAscii(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

}  // namespace

std::optional<std::string> LocalUrl(std::string_view url, const RegistryOrigin& registry,
                                    std::string_view localAuthority) {
  if (!startsWithScheme(url, registry.scheme)) return std::nullopt;
  const auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.has_userinfo() || !sameHost(u, registry) || !samePort(u, registry))
    return std::nullopt;
  // The view points into `url`: what follows the authority stays byte for byte.
  const std::string_view authority = u.encoded_authority();
  const std::size_t rest =
      static_cast<std::size_t>(authority.data() - url.data()) + authority.size();
  std::string local;
  local.reserve(7 + localAuthority.size() + url.size() - rest);
  local.append("http://").append(localAuthority).append(url.substr(rest));
  return local;
}

std::optional<std::string> LocalLinks(std::string_view link, const RegistryOrigin& registry,
                                      std::string_view localAuthority) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < link.size();) {
    const char c = link[i];
    if (c == '"') {
      // A quoted parameter value may hold "<" and ">" of its own.
      std::size_t end = i + 1;
      while (end < link.size() && link[end] != '"') end += link[end] == '\\' ? 2 : 1;
      if (end >= link.size()) return std::nullopt;
      out.append(link.substr(i, end + 1 - i));
      i = end + 1;
    } else if (c == '<') {
      const std::size_t close = link.find('>', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      if (auto local = LocalUrl(link.substr(i + 1, close - i - 1), registry, localAuthority)) {
        out.append("<").append(*local).append(">");
        changed = true;
      } else {
        out.append(link.substr(i, close + 1 - i));
      }
      i = close + 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

void RewriteRegistryUrls(http::Header& fields, const RegistryOrigin& registry,
                         std::string_view localAuthority) {
  using Rewrite =
      std::optional<std::string> (*)(std::string_view, const RegistryOrigin&, std::string_view);
  static constexpr std::pair<std::string_view, Rewrite> kRewritten[] = {
      {"Content-Location", LocalUrl}, {"Link", LocalLinks}, {"Location", LocalUrl}};
  for (const auto& [name, rewrite] : kRewritten) {
    const http::FieldValues& values = fields.Values(name);
    if (values.empty()) continue;
    http::FieldValues rewritten;
    bool changed = false;
    for (const std::string& value : values) {
      auto local = rewrite(value, registry, localAuthority);
      changed |= local.has_value();
      rewritten.push_back(local ? std::move(*local) : value);
    }
    if (changed) fields.SetValues(name, std::move(rewritten));
  }
}

}  // namespace simpleLittleProxy
