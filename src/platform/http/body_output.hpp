// Where a Beast parser of ours puts body bytes: straight into the caller's
// buffer, at most its room per parse.
#pragma once

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform::http {

class BodyOutput {
 public:
  // The next parse writes at most `size` bytes at `data`.
  void Set(void* data, std::size_t size) {
    out_ = static_cast<char*>(data);
    room_ = size;
    produced_ = 0;
  }
  std::size_t Produced() const { return produced_; }

  // Takes what fits of `body`; a full buffer stops the parse with
  // error::need_buffer. Gives the bytes taken.
  std::size_t Put(std::string_view body, boost::beast::error_code& ec) {
    const std::size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(out_ + produced_, body.data(), n);
    produced_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

 private:
  char* out_ = nullptr;
  std::size_t room_ = 0;
  std::size_t produced_ = 0;
};

}  // namespace platform::http
