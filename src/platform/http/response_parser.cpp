#include "platform/http/response_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace platform::http {
namespace bhttp = boost::beast::http;

void responseParser::on_response_impl(int code, string_view reason, int, error_code&) {
  status_ = code;
  reason_.assign(reason.data(), reason.size());
}

void responseParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  // Trailer fields mean nothing to the callers.
  if (is_header_done()) return;
  header_.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

std::size_t responseParser::on_body_impl(string_view body, error_code& ec) {
  const std::size_t n = std::min(body.size(), room_);
  if (n > 0) std::memcpy(out_ + produced_, body.data(), n);
  produced_ += n;
  room_ -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t responseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace platform::http
