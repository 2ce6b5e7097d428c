// Canonical names of the fields the HTTP/1.x parsers recognise by number,
// so that a parsed head need not form each name byte by byte.
#pragma once

#include <boost/beast/http/field.hpp>
#include <string_view>

namespace platform::http {

// The canonical form (see CanonicalHeaderKey) of `f`'s name; empty for
// field::unknown. The parser matched the name without regard to case, so
// this is the canonical form of the name as it came on the wire too.
std::string_view CanonicalFieldName(boost::beast::http::field f);

}  // namespace platform::http
