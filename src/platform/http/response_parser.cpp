/*
 * Receives the parser's callbacks and stores the status, reason and head fields as they arrive.
 * Known fields are stored under their canonical name rather than the spelling received.
 */
#include "platform/http/response_parser.hpp"

#include "platform/http/field_names.hpp"

namespace platform::http {
namespace bhttp = boost::beast::http;

void responseParser::on_response_impl(int code, string_view reason, int, error_code&) {
  status_ = code;
  // Copied, because the view points into the parser's input, which does not outlast the parse.
  reason_.assign(reason.data(), reason.size());
}

void responseParser::on_field_impl(bhttp::field known, string_view name, string_view value,
                                   error_code&) {
  // Trailer fields mean nothing to the callers.
  if (is_header_done()) return;
  const std::string_view text(value.data(), value.size());
  if (known != bhttp::field::unknown) {
    header_.AppendCanonical(CanonicalFieldName(known), text);
  } else {
    header_.Append(std::string_view(name.data(), name.size()), text);
  }
}

}  // namespace platform::http
