/*
 * Passes a body through to its reader while keeping a copy for a second send.
 */
#include "http_clients/replay_body.hpp"

namespace http_clients {

ReplayableBody::ReplayableBody(std::shared_ptr<platform::http::BodyReader> body, std::size_t limit)
    : body_(std::move(body)), limit_(limit) {}

boost::asio::awaitable<platform::errors::Result<std::size_t>> ReplayableBody::Read(
    boost::asio::mutable_buffer buffer) {
  auto n = co_await body_->Read(buffer);
  // Only a successful read of 0 bytes marks the end; a failed read leaves Replay() at null.
  if (n && *n == 0) complete_ = true;
  if (n && *n > 0 && !overflowed_) {
    // Exactly `limit_` bytes still fit; one more drops the whole copy for good.
    if (kept_.size() + *n > limit_) {
      overflowed_ = true;
      kept_ = std::string();
    } else {
      kept_.append(static_cast<const char*>(buffer.data()), *n);
    }
  }
  co_return n;
}

void ReplayableBody::Close() { body_->Close(); }

std::shared_ptr<platform::http::BodyReader> ReplayableBody::Replay() const {
  if (!complete_ || overflowed_) return nullptr;
  return platform::http::NewStringBody(kept_);
}

}  // namespace http_clients
