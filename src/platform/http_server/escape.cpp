/*
 * Copies the text byte by byte, turning what may not stay into "%" and two upper-case hex digits;
 * "%" itself is not kept, so "%2F" becomes "%252F" unless `extra` holds "%".
 */
#include "platform/http_server/escape.hpp"

namespace platform::http_server {

std::string EscapeOutside(std::string_view text, std::string_view extra) {
  // Unreserved, sub-delims, and what a path segment may hold besides.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    // As a signed char, a byte above 0x7F would give a negative index into kHex; unsigned, 0xC3
    // becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kKept.find(ch) != std::string_view::npos ||
        extra.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace platform::http_server
