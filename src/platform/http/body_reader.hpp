// A body that arrives piece by piece: request bodies handed to the client
// and response bodies handed back by it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"

namespace platform::http {

class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads at most buffer.size() bytes (buffer.size() > 0) into `buffer`
  // and gives how many arrived; 0 with no error is the end of the body.
  // After an error or the end, further reads give the same. May be called
  // from any thread, one call at a time; the reader and the buffer stay
  // alive until the call completes.
  virtual boost::asio::awaitable<errors::Result<std::size_t>> Read(
      boost::asio::mutable_buffer buffer) = 0;

  // Read when it needs no wait, as for bytes that have arrived already:
  // then its answer, with no coroutine. Nothing when the caller must await
  // Read instead.
  virtual std::optional<errors::Result<std::size_t>> ReadAtOnce(boost::asio::mutable_buffer) {
    return std::nullopt;
  }

  // Gives the body up; later reads fail. Idempotent, never blocks, safe
  // from any thread.
  virtual void Close() = 0;

  // Whether the reads so far reached the body's end, so that the next Read
  // would give 0: a reader that knows may stop without asking. Asked
  // between reads, by the reader; false when unknown.
  virtual bool Ended() const { return false; }

  // Whether SpliceTo can take the body's next bytes now: they still wait in
  // a plain socket, none of them in memory.
  virtual bool CanSplice() const { return false; }

  // Moves at most `max` bytes (max > 0) of the body into the pipe behind
  // `pipeIn`, which has room for them, without copying them into memory;
  // only while CanSplice(). Gives and fails as Read does.
  virtual boost::asio::awaitable<errors::Result<std::size_t>> SpliceTo(int pipeIn, std::size_t max);

  // A reader over the same bytes from the first one, when this body can
  // produce them again (this reader is spent then); null when it cannot.
  virtual std::shared_ptr<BodyReader> Replay() { return nullptr; }
};

// A body held in memory, for small bodies and tests.
class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}

  boost::asio::awaitable<errors::Result<std::size_t>> Read(
      boost::asio::mutable_buffer buffer) override;
  void Close() override { closed_ = true; }
  // A new reader over the whole body, open whether or not this one is.
  std::shared_ptr<BodyReader> Replay() override;

  // The whole body, whatever has been read of it.
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::size_t offset_ = 0;
  std::atomic<bool> closed_ = false;
};

std::shared_ptr<StringBodyReader> NewStringBody(std::string data);

// A body with no bytes: one shared instance, which closing leaves as it is.
std::shared_ptr<BodyReader> NewEmptyBody();

// Reads `body` to its end. The whole body is held in memory: for small
// bodies only.
boost::asio::awaitable<errors::Result<std::string>> ReadAll(BodyReader& body);

// Reads away up to `limit` bytes of `body` through a small fixed buffer and
// closes it; gives whether the body ended within them (a connection can then
// serve another request).
boost::asio::awaitable<bool> DrainAndClose(BodyReader& body, std::size_t limit);

}  // namespace platform::http
