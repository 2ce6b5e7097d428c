/*
 * Parses URLs with Boost.URL, adding one check its grammar leaves out, and answers small questions
 * about a URL's parts: its authority text, a host in brackets, a port given or implied. The
 * helpers keep no state and can be called in any order.
 */
#include "platform/url/url.hpp"

#include <boost/url/parse.hpp>
#include <charconv>

#include "platform/fmt/ascii.hpp"
#include "platform/fmt/fmt.hpp"

namespace platform::url {

errors::Result<boost::urls::url> Parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fmt::Errorf("parse %q: %s", text, parsed.error().message());
  // This copy owns its characters, while the parse result is only a view into `text`.
  boost::urls::url u = *parsed;
  // The grammar lets "http://host:port/" through as an empty port followed
  // by the path "port/"; a path after an authority must begin with "/".
  const auto path = u.encoded_path();
  if (u.has_authority() && !path.empty() && path.front() != '/') {
    const std::string_view rest(path.data(), path.find('/') == std::string_view::npos
                                                 ? path.size()
                                                 : path.find('/'));
    return fmt::Errorf("parse %q: invalid port %q after host", text, ":" + std::string(rest));
  }
  // Changing the scheme may move the URL's characters, so it comes after the last use of `path`,
  // which points into them.
  if (u.has_scheme()) u.set_scheme(fmt::LowerAscii(u.scheme()));
  return u;
}

std::string HostAndPort(const boost::urls::url_view_base& u) {
  if (!u.has_authority()) return {};
  return std::string(u.encoded_host_and_port());
}

std::string AuthorityHost(std::string_view host, boost::urls::host_type type) {
  if (type != boost::urls::host_type::ipv6 && type != boost::urls::host_type::ipvfuture) return std::string(host);
  std::string bracketed;
  bracketed.reserve(host.size() + 2);
  bracketed.append("[").append(host).append("]");
  return bracketed;
}

std::optional<std::uint16_t> PortNumber(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A sign or space fails in from_chars, "80a" stops short of the end, and "65536" fits `value`
  // but not a port; "0080" gives 80.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> DefaultPort(std::string_view scheme) {
  if (fmt::EqualFoldAscii(scheme, "http")) return 80;
  if (fmt::EqualFoldAscii(scheme, "https")) return 443;
  return std::nullopt;
}

}  // namespace platform::url
