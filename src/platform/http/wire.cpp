#include "platform/http/wire.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/crypto/base64.hpp"
#include "platform/fmt/ascii.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/runtime/thread_spare.hpp"
#include "platform/url/url.hpp"

namespace platform::http {
namespace urls = boost::urls;

namespace {

// Fields that the head writes from the request's own data, not the map.
bool writtenSeparately(std::string_view key) {
  // The match is exact, capitals included. A field missed here would go out twice, once from the
  // map and once from RequestHead's own lines.
  return key == "Host" || key == "User-Agent" || key == "Content-Length" ||
         key == "Transfer-Encoding" || key == "Trailer";
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  AppendFieldLine(out, name, TrimBlanks(value));
}

}  // namespace

void AppendFieldLine(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  const std::size_t length = name.size() + value.size() + 4;
  if (out.capacity() - at < length) out.reserve(std::max(at + length, 2 * out.capacity()));
  out.resize(at + length);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  std::memcpy(p, ": ", 2);
  std::memcpy(p + 2, value.data(), value.size());
  std::memcpy(p + 2 + value.size(), "\r\n", 2);
}

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderFieldValue(std::string_view value) {
  // Eight bytes at a time while none is below 0x20 or 0x7f: every request
  // carries a bearer token hundreds of bytes long. A word that holds one
  // (a tab, say, which is allowed) and what follows go byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const auto clean = [&value](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + at, sizeof word);
    const std::uint64_t below20 = (word - kOnes * 0x20) & ~word & kHighBits;
    const std::uint64_t notDel = word ^ (kOnes * 0x7f);
    const std::uint64_t del = (notDel - kOnes) & ~notDel & kHighBits;
    return (below20 | del) == 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    if (!clean(i)) break;
  }
  // The last bytes as one word that overlaps the one before.
  if (i + 8 > value.size() && value.size() >= 8 && clean(value.size() - 8)) return true;
  for (; i < value.size(); ++i) {
    const auto u = static_cast<unsigned char>(value[i]);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

errors::Result<Endpoint> EndpointOf(const urls::url_view_base& url) {
  Endpoint e;
  e.scheme = fmt::LowerAscii(url.scheme());
  if (e.scheme != "http" && e.scheme != "https")
    return fmt::Errorf("unsupported protocol scheme %q", std::string(url.scheme()));
  e.tls = e.scheme == "https";
  e.host = fmt::LowerAscii(url.encoded_host_address());
  if (e.host.empty()) return errors::New("http: no Host in request URL");
  if (const std::string_view port = url.port(); !port.empty()) {
    const auto number = platform::url::PortNumber(port);
    if (!number) return fmt::Errorf("dial tcp: address %s: invalid port", std::string(port));
    e.port = *number;
  } else {
    e.port = *platform::url::DefaultPort(e.scheme);
  }
  e.hostPort = platform::url::AuthorityHost(e.host, url.host_type()) + ":" + std::to_string(e.port);
  e.key = e.scheme + "://" + e.hostPort;
  return e;
}

namespace {

void appendRequestTarget(std::string& out, const urls::url_view_base& url) {
  const std::string_view path = url.encoded_path();
  out.append(path.empty() ? std::string_view("/") : path);
  // Tests for the presence of a query, not its length: "/a?" keeps its question mark. A fragment
  // is never sent.
  if (url.has_query()) out.append("?").append(url.encoded_query());
}

}  // namespace

std::string RequestTarget(const urls::url_view_base& url) {
  std::string target;
  appendRequestTarget(target, url);
  return target;
}

Framing RequestFraming(const Request& request) {
  if (!request.body || request.contentLength == 0) return Framing::None;
  for (const auto& coding : request.transferEncoding) {
    if (fmt::EqualFoldAscii(TrimBlanks(coding), "chunked")) return Framing::Chunked;
  }
  return request.contentLength < 0 ? Framing::Chunked : Framing::Length;
}

namespace {

// The Host the head names: the caller's override, or the URL's authority.
std::string_view hostOf(const Request& request) {
  return request.host.empty() ? std::string_view(request.url.encoded_host_and_port()) : request.host;
}

// Whether one field of a header (`kind` "header") or trailer may be sent.
errors::Error checkField(const char* kind, const std::string& name, const FieldValues& values) {
  if (!ValidHeaderFieldName(name)) return fmt::Errorf("net/http: invalid %s field name %q", kind, name);
  for (const auto& v : values) {
    if (!ValidHeaderFieldValue(v)) return fmt::Errorf("net/http: invalid %s field value for %q", kind, name);
  }
  return errors::Error();
}

// Whether the head can be written: the method, the Host and every field
// (those a parser checked excepted) may be sent.
errors::Error checkHead(const Request& request, std::string_view host, Framing framing) {
  if (!ValidHeaderFieldName(request.method))
    return fmt::Errorf("net/http: invalid method %q", request.method);
  if (host.empty() || !ValidHeaderFieldValue(host) || host.find(' ') != std::string_view::npos)
    return errors::New("http: invalid Host header");
  for (const auto& [name, values] : *request.header) {
    if (values.Checked()) continue;
    if (auto bad = checkField("header", name, values)) return bad;
  }
  if (framing == Framing::Chunked && request.trailer) {
    for (const auto& [name, values] : *request.trailer) {
      if (auto bad = checkField("trailer", name, values)) return bad;
    }
  }
  return errors::Error();
}

// The fields that frame the body.
void appendFraming(std::string& head, const Request& request, Framing framing) {
  switch (framing) {
    case Framing::Length:
      appendField(head, "Content-Length", std::to_string(request.contentLength));
      break;
    case Framing::Chunked:
      appendField(head, "Transfer-Encoding", "chunked");
      if (request.trailer && !request.trailer->Empty()) {
        std::string names;
        for (const auto& field : *request.trailer) names.append(names.empty() ? "" : ",").append(field.first);
        appendField(head, "Trailer", names);
      }
      break;
    case Framing::None:
      // Servers commonly insist on a length for these methods.
      if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
        appendField(head, "Content-Length", "0");
      break;
  }
}

// The head of a checked request.
std::string writeHead(const Request& request, std::string_view host, Framing framing, bool addGzip) {
  // The storage of an earlier head on this thread (the caller gives it back),
  // with room for a typical head with a bearer token, so that it is not grown.
  std::string head = runtime::TakeSpare<std::string>();
  head.reserve(kRequestHeadReserve);
  head.append(request.method).append(" ");
  appendRequestTarget(head, request.url);
  head.append(" HTTP/1.1\r\n");
  appendField(head, "Host", host);
  // A caller's empty User-Agent asks for none at all.
  if (const auto& agents = request.header->Values("User-Agent"); agents.empty()) {
    appendField(head, "User-Agent", kDefaultUserAgent);
  } else if (!agents.front().empty()) {
    appendField(head, "User-Agent", agents.front());
  }
  appendFraming(head, request, framing);
  for (const auto& [name, values] : *request.header) {
    if (writtenSeparately(name)) continue;
    for (const auto& v : values) appendField(head, name, v);
  }
  // Credentials in the URL become basic authentication, unless the caller
  // authenticates otherwise.
  if (request.url.has_userinfo() && !request.header->Has("Authorization"))
    appendField(head, "Authorization", "Basic " + crypto::EncodeBase64(request.url.user() + ":" + request.url.password()));
  if (addGzip) appendField(head, "Accept-Encoding", "gzip");
  head.append("\r\n");
  return head;
}

}  // namespace

errors::Result<std::string> RequestHead(const Request& request, bool addGzip) {
  const std::string_view host = hostOf(request);
  const Framing framing = RequestFraming(request);
  if (auto bad = checkHead(request, host, framing)) return bad;
  return writeHead(request, host, framing, addGzip);
}

std::string ChunkHeader(std::size_t size) {
  char text[32];
  // The size is in hexadecimal: 26 gives "1a\r\n". A size of 0 would read as the last chunk and
  // end the body early, so empty pieces must not be framed. Sixteen digits, CRLF and the
  // terminator fit easily in 32 bytes.
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  return std::string(text, static_cast<std::size_t>(n));
}

// A null or empty trailer gives "0\r\n\r\n".
std::string LastChunk(const Header* trailer) {
  std::string out = "0\r\n";
  if (trailer != nullptr) {
    for (const auto& [name, values] : *trailer) {
      for (const auto& v : values) appendField(out, name, v);
    }
  }
  out.append("\r\n");
  return out;
}

}  // namespace platform::http
