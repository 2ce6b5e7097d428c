/*
 * Produces the text parts of a response head from plain numbers: a status phrase, mostly from
 * Beast's table, and a date in GMT. Both functions return fresh strings and share no mutable
 * state, so threads can call them at once.
 */
#include "platform/http_server/head.hpp"

#include <boost/beast/http/status.hpp>
#include <cstdio>

namespace platform::http_server {
namespace http = boost::beast::http;

std::string StatusText(int code) {
  switch (code) {
    // Registered codes that Beast's table lacks.
    case 103:
      return "Early Hints";
    case 425:
      return "Too Early";
    // Beast's table carries these server-specific codes; they are not
    // standard and get no phrase.
    case 444:
    case 499:
    case 599:
      break;
    default:
      // The lookup takes an unsigned value, so a negative code skips it and gets the numbered text
      // below.
      if (code >= 0) {
        const http::status s = http::int_to_status(static_cast<unsigned>(code));
        if (s != http::status::unknown) return std::string(http::obsolete_reason(s));
      }
  }
  return "status code " + std::to_string(code);
}

std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // The names come from fixed tables, so the process locale cannot change them. tm_wday and tm_mon
  // count from 0 and index directly; tm_year counts from 1900, so 94 prints as 1994.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

}  // namespace platform::http_server
