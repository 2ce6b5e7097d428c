// A request body that can be sent a second time: what has been read of it
// is kept, up to a limit, and a replay gives those bytes again and then
// reads on from the original body. A body that has not been read at all, or
// no further than the limit, can therefore be replayed whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/body_reader.hpp"

namespace platform::http {

class ReplayableBody {
 public:
  // `declared` is the body's length when known (0 when not): the copy is
  // then made at that size, up to the limit, instead of grown as it fills.
  ReplayableBody(std::shared_ptr<BodyReader> body, std::size_t limit,
                 std::uint64_t declared = 0);

  // A reader over the whole body from its first byte; readers given out
  // before are spent. Null once more than the limit has been read, or after
  // Release. Closing a reader leaves the original body open for the next.
  std::shared_ptr<BodyReader> Replay();

  // No replay is needed any more: the kept bytes go and the original body
  // is closed.
  void Release();

 private:
  class reader;
  struct state;
  static std::shared_ptr<BodyReader> replay(const std::shared_ptr<state>& s);
  std::shared_ptr<state> state_;
};

}  // namespace platform::http
