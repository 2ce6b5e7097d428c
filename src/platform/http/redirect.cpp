/*
 * Decides from the status code whether a redirect is followed and in what form, then which fields
 * and which Referer go along. The functions keep no state and send nothing; the caller combines
 * their results. Two more turn methods and URLs into the text of errors.
 */
#include "platform/http/redirect.hpp"

#include <boost/url/url.hpp>
#include <cctype>

#include "platform/fmt/ascii.hpp"

namespace platform::http {
namespace urls = boost::urls;

namespace {

std::string lowerHost(const urls::url_view_base& u) { return fmt::LowerAscii(u.encoded_host_address()); }

bool domainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An address has no subdomains.
  if (sub.find(':') != std::string::npos) return false;
  // The size test comes first because it keeps both offsets from wrapping below zero. With parent
  // "example.com" (11 characters), "api.example.com" (15) matches from offset 4 and has a dot at
  // 3, so it passes; "badexample.com" matches from offset 3 but has 'd' at 2, so it fails.
  return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

RedirectDecision DecideRedirect(std::string_view method, int statusCode, bool hasLocation,
                                bool bodyWithoutReplay) {
  RedirectDecision d;
  switch (statusCode) {
    case 301:
    case 302:
    case 303:
      d.follow = true;
      d.method = method == "GET" || method == "HEAD" ? std::string(method) : "GET";
      d.includeBody = false;
      break;
    case 307:
    case 308:
      d.follow = hasLocation && !bodyWithoutReplay;
      d.method = std::string(method);
      d.includeBody = true;
      break;
    default:
      break;
  }
  return d;
}

bool CopyFieldOnRedirect(std::string_view canonicalName, const urls::url_view_base& first,
                         const urls::url_view_base& target) {
  if (canonicalName != "Authorization" && canonicalName != "Www-Authenticate" &&
      canonicalName != "Cookie" && canonicalName != "Cookie2")
    return true;
  // The order of arguments matters: credentials first sent to "example.com" travel on to
  // "api.example.com", but not the other way round.
  return domainOrSubdomain(lowerHost(target), lowerHost(first));
}

std::string RefererFor(const urls::url_view_base& last, const urls::url_view_base& next,
                       std::string_view explicitReferer) {
  // Tested before the explicit Referer, so going from https to http drops that one too.
  if (last.scheme() == "https" && next.scheme() == "http") return {};
  if (!explicitReferer.empty()) return std::string(explicitReferer);
  urls::url referer(last);
  referer.remove_userinfo();
  referer.remove_fragment();
  return std::string(referer.buffer());
}

std::string ErrorOperation(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    // std::toupper and std::tolower are undefined for negative values, which a plain char may
    // hold.
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op;
}

std::string RedactedUrl(const urls::url_view_base& url) {
  // A user name without a password stays visible.
  if (!url.has_password()) return std::string(url.buffer());
  urls::url copy(url);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

}  // namespace platform::http
