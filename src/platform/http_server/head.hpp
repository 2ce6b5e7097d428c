// Texts of a response head: reason phrases and the "Date" value.
#pragma once

#include <ctime>
#include <string>

namespace platform::http_server {

// The standard reason phrase of `code` ("404" -> "Not Found"), or
// "status code 499" for a code without one.
std::string StatusText(int code);

// `t` as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t);

}  // namespace platform::http_server
