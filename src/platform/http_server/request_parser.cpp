#include "platform/http_server/request_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <cctype>

#include "platform/fmt/ascii.hpp"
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
  head_.method = std::string(view(method));
  head_.target = std::string(view(target));
  head_.version = static_cast<unsigned>(version);
}

void requestParser::on_field_impl(bhttp::field, string_view nameText, string_view valueText, error_code&) {
  const std::string_view name = view(nameText);
  const std::string_view value = view(valueText);
  if (is_header_done()) {
    if (trailer_) trailer_->Add(name, std::string(value));
    return;
  }
  if (fmt::EqualFoldAscii(name, "Host")) {
    ++head_.hosts;
    head_.host = std::string(value);
    return;
  }
  if (fmt::EqualFoldAscii(name, "Transfer-Encoding")) head_.transferEncoding = true;
  // Expect means nothing in HTTP/1.0; the version is known by now.
  if (fmt::EqualFoldAscii(name, "Expect") && head_.version >= 11) {
    if (fmt::EqualFoldAscii(value, "100-continue"))
      head_.expectContinue = true;
    else
      head_.otherExpectation = true;
  }
  head_.header.Append(name, std::string(value));
}

}  // namespace platform::http_server
