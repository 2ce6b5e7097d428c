/*
 * Turns the callbacks of Beast's parser into the request's head record. The request line comes
 * first and fixes the version, which the field callback then uses to judge "Expect". That one
 * callback gets both head and trailer fields and tells them apart by whether the header is done.
 */
#include "platform/http_server/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <cctype>

#include "platform/http/field_names.hpp"
#include "platform/http/header.hpp"
#include "platform/http_server/server.hpp"

namespace platform::http_server {
namespace bhttp = boost::beast::http;

namespace {

std::string_view view(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

requestParser::requestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(boost::none);
}

void requestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  // Copies, because the parser's views are good only during the callback.
  head_.method = std::string(view(method));
  head_.target = std::string(view(target));
  head_.version = static_cast<unsigned>(version);
}

void requestParser::on_field_impl(bhttp::field known, string_view nameText, string_view valueText,
                                  error_code&) {
  const std::string_view name = view(nameText);
  const std::string_view value = view(valueText);
  // Returning here keeps a trailer named "Host" or "Transfer-Encoding" from changing the finished
  // head.
  if (is_header_done()) {
    if (trailer_) trailer_->Add(name, std::string(value));
    return;
  }
  // The parser matched known names without regard to case.
  if (known == bhttp::field::host) {
    // Two "Host" lines, "a" then "b", leave hosts at 2 and host at "b".
    ++head_.hosts;
    head_.host = std::string(value);
    return;
  }
  // Unlike "Host", this field and "Expect" are also stored in the header below.
  if (known == bhttp::field::transfer_encoding) head_.transferEncoding = true;
  // Expect means nothing in HTTP/1.0; the version is known by now.
  if (known == bhttp::field::expect && head_.version >= 11) {
    if (http::ExpectsContinue(value))
      head_.expectContinue = true;
    else
      head_.otherExpectation = true;
  }
  if (known != bhttp::field::unknown) {
    head_.header.AppendCanonical(http::CanonicalFieldName(known), value);
  } else {
    head_.header.Append(name, value);
  }
}

}  // namespace platform::http_server
