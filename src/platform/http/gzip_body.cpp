/*
 * Inflates a gzip body on demand: Read pulls compressed bytes from the wrapped body into a fixed
 * input buffer, and zlib writes straight into the caller's buffer. The zlib state and unused input
 * carry over between calls, so reads must not overlap. The first error, or the end, is kept and
 * repeated by later reads.
 */
#include "platform/http/gzip_body.hpp"

#include <string>

namespace platform::http {
namespace asio = boost::asio;

namespace {
constexpr std::size_t kInputSize = 32 * 1024;
}  // namespace

GzipBody::GzipBody(std::shared_ptr<BodyReader> compressed)
    : compressed_(std::move(compressed)), input_(kInputSize) {}

GzipBody::~GzipBody() {
  if (initialized_) inflateEnd(&stream_);
}

void GzipBody::Close() { compressed_->Close(); }

asio::awaitable<errors::Result<std::size_t>> GzipBody::Read(asio::mutable_buffer buffer) {
  if (error_) co_return error_;
  if (ended_) co_return 0;
  if (!initialized_) {
    // 16 + window bits: gzip wrapper only.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
      error_ = errors::New("gzip: cannot start inflating");
      co_return error_;
    }
    initialized_ = true;
  }
  stream_.next_out = static_cast<Bytef*>(buffer.data());
  stream_.avail_out = static_cast<uInt>(buffer.size());
  for (;;) {
    // Refill only once zlib has used everything, since next_in points into input_.
    if (stream_.avail_in == 0 && !inputEnded_) {
      auto n = co_await compressed_->Read(asio::buffer(input_));
      if (!n) {
        error_ = n.Err();
        co_return error_;
      }
      if (*n == 0) {
        inputEnded_ = true;
      } else {
        sawInput_ = true;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(*n);
      }
    }
    const std::size_t produced = buffer.size() - stream_.avail_out;
    if (stream_.avail_in == 0 && inputEnded_) {
      // Hand out finished bytes first; the next call returns here to report the end or the cut.
      if (produced > 0) co_return produced;
      if (!sawInput_ || memberEnded_) {
        ended_ = true;
        co_return 0;
      }
      error_ = errors::New("unexpected EOF");
      co_return error_;
    }
    if (memberEnded_) {
      // More bytes after a complete member: the next member begins.
      if (produced > 0) co_return produced;
      // The reset keeps next_in and avail_in, so leftover input starts the next member.
      inflateReset(&stream_);
      memberEnded_ = false;
    }
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = errors::New(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "invalid data"));
      co_return error_;
    }
    const std::size_t now = buffer.size() - stream_.avail_out;
    // A gzip header alone yields no output; looping avoids returning 0, which would read as the
    // end.
    if (now > 0 && (stream_.avail_out == 0 || stream_.avail_in == 0 || memberEnded_)) co_return now;
  }
}

}  // namespace platform::http
