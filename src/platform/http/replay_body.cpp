#include "platform/http/replay_body.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::http {

namespace asio = boost::asio;

// Shared by the readers; used by one of them at a time.
struct ReplayableBody::state {
  std::shared_ptr<BodyReader> body;
  std::size_t limit;
  std::uint64_t declared;  // 0 when not known
  std::string kept;       // every byte read from body, while within limit
  std::uint64_t read = 0;  // bytes read from body so far
  bool overflowed = false;
  bool released = false;
  std::uint64_t generation = 0;  // of the reader allowed to read
};

class ReplayableBody::reader final : public BodyReader {
 public:
  reader(std::shared_ptr<state> s, std::uint64_t generation)
      : state_(std::move(s)), generation_(generation) {}

  asio::awaitable<errors::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    state& s = *state_;
    if (closed_ || s.released || s.generation != generation_)
      co_return errors::New("http: invalid Read on closed Body");
    if (offset_ < s.read) {
      // Only a reader that kept pace with the original can be behind it,
      // and then every byte it missed is kept.
      const std::size_t n = std::min<std::size_t>(buffer.size(), s.read - offset_);
      std::memcpy(buffer.data(), s.kept.data() + offset_, n);
      offset_ += n;
      co_return n;
    }
    auto n = co_await s.body->Read(buffer);
    if (!n || *n == 0) co_return n;
    s.read += *n;
    offset_ += *n;
    if (!s.overflowed) {
      if (s.kept.size() + *n > s.limit) {
        s.overflowed = true;
        s.kept = std::string();
      } else {
        // Made at the declared size, or else grown as a string grows, but
        // never past the limit: doubling from just under it would allocate
        // nearly twice the limit, and copy on the way.
        const std::size_t need = s.kept.size() + *n;
        if (need > s.kept.capacity()) {
          const std::uint64_t room =
              std::max<std::uint64_t>({need, 2 * s.kept.capacity(), s.declared});
          s.kept.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s.limit, room)));
        }
        s.kept.append(static_cast<const char*>(buffer.data()), *n);
      }
    }
    co_return n;
  }

  void Close() override { closed_ = true; }

  std::shared_ptr<BodyReader> Replay() override {
    return ReplayableBody::replay(state_);
  }

 private:
  std::shared_ptr<state> state_;
  std::uint64_t generation_;
  std::uint64_t offset_ = 0;
  std::atomic<bool> closed_ = false;
};

ReplayableBody::ReplayableBody(std::shared_ptr<BodyReader> body, std::size_t limit,
                               std::uint64_t declared)
    : state_(std::make_shared<state>()) {
  state_->body = std::move(body);
  state_->limit = limit;
  state_->declared = declared;
}

std::shared_ptr<BodyReader> ReplayableBody::Replay() { return replay(state_); }

std::shared_ptr<BodyReader> ReplayableBody::replay(const std::shared_ptr<state>& s) {
  if (s->overflowed || s->released) return nullptr;
  return std::make_shared<reader>(s, ++s->generation);
}

void ReplayableBody::Release() {
  state_->released = true;
  state_->kept = std::string();
  state_->body->Close();
}

}  // namespace platform::http
