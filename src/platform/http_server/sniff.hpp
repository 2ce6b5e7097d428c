// Naming a body's media type from its first bytes, after the WHATWG MIME
// Sniffing standard's table for resources of unknown type.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::http_server {

// Bytes that DetectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type of a body that begins with `data` (only its first
// kSniffLength bytes count): a signature's type ("text/html;
// charset=utf-8", "image/png", ...), else "text/plain; charset=utf-8" when
// no byte is binary, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace platform::http_server
