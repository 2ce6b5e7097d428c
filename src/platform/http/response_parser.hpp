// The response parser: Beast's HTTP/1.x grammar with our own records behind
// it. The head's fields go straight into an http::Header, body bytes into
// the caller's buffer; trailer fields after a chunked body are read past.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/body_output.hpp"
#include "platform/http/header.hpp"

namespace platform::http {

class responseParser final : public boost::beast::http::basic_parser<false> {
 public:
  // The head, complete once is_header_done().
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  Header& header() { return header_; }

  // Where body bytes go during the next parse: at most `size` bytes at
  // `data`; a full buffer stops the parse with error::need_buffer.
  void setOutput(void* data, std::size_t size) { output_.Set(data, size); }
  std::size_t produced() const { return output_.Produced(); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override { header_.OrderAppended(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    return output_.Put(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  std::string reason_;
  Header header_;
  http::BodyOutput output_;
};

}  // namespace platform::http
