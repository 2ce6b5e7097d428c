// Percent-encoding of the bytes a URL part may not hold as they are.
#pragma once

#include <string>
#include <string_view>

namespace platform::http_server {

// `text` with every byte escaped as %XX except letters, digits, the
// unreserved and sub-delimiter characters, ":", "@", "/" and those in `extra`.
std::string EscapeOutside(std::string_view text, std::string_view extra = {});

}  // namespace platform::http_server
