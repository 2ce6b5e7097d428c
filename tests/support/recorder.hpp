// A ResponseWriter that keeps what a handler writes, for testing handlers
// without a connection.
#pragma once

#include <string>

#include "platform/http_server/handler.hpp"

namespace test_support {

class ResponseRecorder final : public platform::http_server::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  boost::asio::awaitable<platform::errors::Error> WriteHeader(int statusCode) override;
  platform::errors::Error SetStatus(int statusCode) override;
  boost::asio::awaitable<platform::errors::Result<std::size_t>> Write(boost::asio::const_buffer data) override;
  void Abort() override { aborted_ = true; }

  // The status set by WriteHeader or the first Write; 0 while none.
  int Code() const { return code_; }
  // The fields as they stood when the status was set.
  const platform::http::Header& SentHeader() const { return sent_; }
  const std::string& Body() const { return body_; }
  bool Aborted() const { return aborted_; }

  // Makes later writes fail with `error`, as a broken connection would.
  void FailWrites(platform::errors::Error error) { fail_ = std::move(error); }

 private:
  platform::http::Header header_;
  platform::http::Header sent_;
  int code_ = 0;
  std::string body_;
  bool aborted_ = false;
  platform::errors::Error fail_;
};

}  // namespace test_support
