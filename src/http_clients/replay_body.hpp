// A request body that keeps a copy of what it passes on, up to a limit, so
// that a request can be sent a second time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/body_reader.hpp"

namespace http_clients {

class ReplayableBody final : public platform::http::BodyReader {
 public:
  ReplayableBody(std::shared_ptr<platform::http::BodyReader> body, std::size_t limit);

  boost::asio::awaitable<platform::errors::Result<std::size_t>> Read(
      boost::asio::mutable_buffer buffer) override;
  void Close() override;

  // A reader over the same bytes, or null when they were not all read or
  // did not fit within the limit.
  std::shared_ptr<platform::http::BodyReader> Replay() const;

 private:
  std::shared_ptr<platform::http::BodyReader> body_;
  std::size_t limit_;
  std::string kept_;
  bool overflowed_ = false;
  bool complete_ = false;
};

}  // namespace http_clients
