// The client's redirect rules, as plain functions: whether and how an
// answer is followed, which fields travel to the new target, and the texts
// of client errors.
#pragma once

#include <boost/url/url_view_base.hpp>
#include <string>
#include <string_view>

namespace platform::http {

// At most this many requests go out for one call of Client::Do.
inline constexpr int kMaxRequestsPerCall = 10;

struct RedirectDecision {
  bool follow = false;
  std::string method;        // of the follow-up request
  bool includeBody = false;  // the follow-up carries the body again
};

// How to answer `statusCode` to a request sent with `method`.
// `hasLocation`: the answer names a target. `bodyWithoutReplay`: the request
// had a body and cannot produce it again. 301/302/303 are followed with GET
// (HEAD stays HEAD) and no body, Location or not (its absence is the
// caller's error to report); 307/308 are followed with the same method and
// body when there is a Location and the body can be sent again; everything
// else is handed back.
RedirectDecision DecideRedirect(std::string_view method, int statusCode, bool hasLocation,
                                bool bodyWithoutReplay);

// Whether field `canonicalName` of the first request travels to `target`:
// credentials ("Authorization", "Www-Authenticate", "Cookie", "Cookie2") only
// when target's host is the first host or a subdomain of it; the rest always.
bool CopyFieldOnRedirect(std::string_view canonicalName, const boost::urls::url_view_base& first,
                         const boost::urls::url_view_base& target);

// The Referer of a follow-up to `next` after `last`: `explicitReferer` when
// set, else `last` without user information and fragment; none when going
// from https to http.
std::string RefererFor(const boost::urls::url_view_base& last,
                       const boost::urls::url_view_base& next, std::string_view explicitReferer);

// The operation part of a client error: the method with only its first
// letter upper case ("Get", "Post").
std::string ErrorOperation(std::string_view method);

// `url` as shown in errors: a password is replaced by "xxxxx".
std::string RedactedUrl(const boost::urls::url_view_base& url);

}  // namespace platform::http
