// Reading the request-target of a request line.
#pragma once

#include <boost/url/url.hpp>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform::http_server {

struct RequestTarget {
  // Origin form ("/a%2Fb?x=1") as a relative reference, or absolute form
  // ("http://host/a") with the scheme lower-cased. Empty for "*".
  boost::urls::url url;
  bool absoluteForm = false;
  bool asterisk = false;  // "*"
};

// Parses `target`: "*", an origin-form path and query, or an absolute
// "http" or "https" URL with a host. Bytes that may not stand in a URL but
// that clients send anyway ("|", "{", non-ASCII) are percent-encoded;
// escapes stay as sent. Fails on anything else, a malformed escape
// included: "invalid request-target".
errors::Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace platform::http_server
