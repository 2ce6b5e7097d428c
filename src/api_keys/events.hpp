// What the session-token machinery tells about its work, so that a client's
// owner can log and count it. Calls come from any thread, between the
// client's own steps: a listener must not block.
#pragma once

#include <chrono>

#include "platform/errors/errors.hpp"

namespace api_keys {

class Events {
 public:
  // Why an exchange ran: no token yet, or the registry refused one (401).
  enum class Cause { FirstUse, Refusal };
  // What a request refused with 401 got: sent again, sent again with its
  // body replayed, or the refusal handed back (more body went out than could
  // be kept).
  enum class AfterRefusal { Retried, Replayed, HandedBack };

  virtual ~Events() = default;
  // One hand/shake exchange has ended, `failure` absent when it succeeded.
  // The failure's text holds neither the token nor the secret.
  virtual void Exchanged(Cause cause, std::chrono::nanoseconds took, const platform::errors::Error& failure) = 0;
  virtual void Refused(AfterRefusal outcome) = 0;
};

}  // namespace api_keys
