// The router in front of the handler: it answers requests for unclean
// paths with a redirect to the clean one and passes every other request on.
#pragma once

#include <boost/url/url_view_base.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/handler.hpp"

namespace platform::http_server {

// The clean form of `path`: "/" for an empty path; a "/" put in front when
// missing; runs of slashes made one; "." segments removed; each ".."
// removed with the segment before it (never above the root); a trailing
// slash kept, except that the root stays "/".
std::string CleanPath(std::string_view path);

// Where to send a request for `url` when its decoded path ("%2F" counted
// as "/") is not clean: `url` with the clean path, escaped, and everything
// else (query included) as it stands. Nothing when the path is clean.
std::optional<std::string> RedirectLocation(const boost::urls::url_view_base& url);

// A handler that answers a request whose path is not clean with 301, the
// "Location" of RedirectLocation and no body, and passes every other
// request (whatever its method) to `handler` unchanged: the path stays in
// the escaped form the client sent. It never answers 404 or 405.
Handler Route(Handler handler);

}  // namespace platform::http_server
