// What a request looks like on the wire: where it goes, how its body is
// framed and the text of its head. Pure functions, no I/O.
#pragma once

#include <array>
#include <boost/url/url_view_base.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace platform::http {

inline constexpr std::string_view kDefaultUserAgent = "slp/1.0";

namespace detail {
// Every header name and method is checked byte by byte; a table keeps that
// to one load per byte.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0x21; c < 0x7f; ++c) table[c] = true;
  for (unsigned char c : std::string_view("(),/:;<=>?@[\\]{}\"")) table[c] = false;
  return table;
}();
}  // namespace detail

// Whether `c` may appear in a token (RFC 9110 section 5.6.2).
inline bool IsTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }
bool ValidHeaderFieldName(std::string_view name);
// No CR, LF or other control byte but tab.
bool ValidHeaderFieldValue(std::string_view value);

// Appends the line "name: value" and CRLF, growing `out` once: every field
// of every head passes here.
void AppendFieldLine(std::string& out, std::string_view name, std::string_view value);

// The server a URL names, and the key of its idle connections.
struct Endpoint {
  std::string scheme;    // "http" or "https"
  std::string host;      // name or address, lower case, without brackets
  std::uint16_t port = 0;  // the scheme's default when the URL has none
  std::string hostPort;  // host:port as dialed, IPv6 in brackets
  bool tls = false;
  std::string key;       // scheme://host:port, made by EndpointOf
  const std::string& Key() const { return key; }
};

// Errors: `unsupported protocol scheme "ftp"`, "http: no Host in request URL",
// "dial tcp: address 99999: invalid port" (a port above 65535).
errors::Result<Endpoint> EndpointOf(const boost::urls::url_view_base& url);

// The request target: the encoded path ("/" when empty) and, when the URL
// has one, "?" and the encoded query.
std::string RequestTarget(const boost::urls::url_view_base& url);

// Statuses whose answers never carry a body: 1xx, 204 and 304.
constexpr bool StatusHasNoBody(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

enum class Framing { None, Length, Chunked };

// Room for a typical request head with a bearer token.
inline constexpr std::size_t kRequestHeadReserve = 1024;

// How the body of `request` is framed: none without a body or with
// contentLength 0; chunked with an unknown length or a "chunked" transfer
// coding; else Content-Length.
Framing RequestFraming(const Request& request);

// The head of `request`, through the blank line: request line, Host,
// User-Agent (the default when the caller set none), the caller's fields,
// the framing fields, basic authentication from the URL's user information
// when the caller sent no Authorization, and "Accept-Encoding: gzip" when
// `addGzip`.
// Fails on an invalid method, Host, field name or field value. The text is
// made in this thread's spare string (see runtime::TakeSpare): a caller that
// sends heads often gives it back when done.
errors::Result<std::string> RequestHead(const Request& request, bool addGzip);

// Chunked framing around `size` bytes of data.
std::string ChunkHeader(std::size_t size);
// The last chunk, the trailer fields (when given) and the final CRLF.
std::string LastChunk(const Header* trailer);

}  // namespace platform::http
