// The request parser: Beast's HTTP/1.x grammar with our own records
// behind it. The head goes straight into an http::Header (no field size
// limit but the head's own), a chunked body into the reader's buffer, and
// trailer fields into the trailer map.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/body_output.hpp"
#include "platform/http/header.hpp"

namespace platform::http_server {

class requestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Limits: the head at most kMaxHeaderBytes; the body unlimited.
  requestParser();

  // The head, complete once is_header_done().
  struct Head {
    std::string method;
    std::string target;
    unsigned version = 0;  // 10 for HTTP/1.0
    // Every field but "Host". The request shares it with the parser (see
    // serveRequest): one allocation for both.
    http::Header header;
    std::string host;  // the last "Host" value
    int hosts = 0;
    bool transferEncoding = false;  // any "Transfer-Encoding" field
    bool expectContinue = false;    // "Expect: 100-continue"
    bool otherExpectation = false;  // an "Expect" value we cannot meet
  };
  Head& head() { return head_; }

  // Where body bytes go during the next parse: at most `size` bytes at
  // `data`; a full buffer stops the parse with error::need_buffer.
  void setOutput(void* data, std::size_t size) { output_.Set(data, size); }
  std::size_t produced() const { return output_.Produced(); }

  // Fields after the body go here (ignored while null).
  void setTrailer(std::shared_ptr<http::Header> trailer) { trailer_ = std::move(trailer); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override { head_.header.OrderAppended(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    return output_.Put(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Head head_;
  std::shared_ptr<http::Header> trailer_;
  http::BodyOutput output_;
};

}  // namespace platform::http_server
