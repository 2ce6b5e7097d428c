#include "platform/http/response_parser.hpp"

namespace platform::http {
namespace bhttp = boost::beast::http;

void responseParser::on_response_impl(int code, string_view reason, int, error_code&) {
  status_ = code;
  reason_.assign(reason.data(), reason.size());
}

void responseParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code&) {
  // Trailer fields mean nothing to the callers.
  if (is_header_done()) return;
  header_.Append(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

}  // namespace platform::http
