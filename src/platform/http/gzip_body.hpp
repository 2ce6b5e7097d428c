// A body that inflates a gzip-compressed body as it is read, through fixed
// buffers. Internal to the transport.
#pragma once

#include <zlib.h>

#include <memory>
#include <vector>

#include "platform/http/body_reader.hpp"

namespace platform::http {

class GzipBody final : public BodyReader {
 public:
  explicit GzipBody(std::shared_ptr<BodyReader> compressed);
  ~GzipBody() override;
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  // Concatenated gzip members read as one stream, like gunzip does. A
  // corrupt stream fails with "gzip: <reason>", a cut one with
  // "unexpected EOF"; an empty body reads as empty.
  boost::asio::awaitable<errors::Result<std::size_t>> Read(boost::asio::mutable_buffer buffer) override;
  void Close() override;

 private:
  std::shared_ptr<BodyReader> compressed_;
  z_stream stream_{};
  bool initialized_ = false;
  std::vector<unsigned char> input_;
  bool inputEnded_ = false;
  bool sawInput_ = false;
  bool memberEnded_ = false;
  bool ended_ = false;
  errors::Error error_;
};

}  // namespace platform::http
