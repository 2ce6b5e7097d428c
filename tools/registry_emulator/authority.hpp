// The registry's token server: hand secrets for the one API key it knows,
// sessions opened with them, and admission of requests by session token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"
#include "platform/errors/errors.hpp"

namespace registry_emulator {

struct AuthorityLimits {
  // How long a hand secret may wait for its shake.
  std::chrono::seconds SecretLifetime{60};
  // Outstanding secrets kept at most; the oldest goes first.
  std::size_t MaxSecrets = 1024;
  // Sessions kept at most; the oldest goes first, as if it had expired.
  std::size_t MaxSessions = 4096;
  // Requests a session admits; 0 means no limit.
  std::int64_t TokenUses = 0;
};

// Thread-safe; every operation is one short critical section.
class Authority {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Authority(
      std::string keyId, AuthorityLimits limits,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A fresh secret for a hand request naming `keyId`, kept until a shake
  // consumes it or its lifetime ends; several may be outstanding. The secret
  // is 32 printable characters: the client sends it back as JSON text, which
  // would mangle bytes that are not UTF-8. Error "unknown API key id" for
  // any id but the configured one.
  platform::errors::Result<std::string> IssueSecret(std::string_view keyId);

  // Opens a session for a shake request: the secret must be outstanding and
  // issued for `keyId`; it is consumed. The session's user name is the key
  // id, its token and id random. Errors: "unknown API key id", "invalid or
  // expired secret".
  platform::errors::Result<types::AuthPayload> OpenSession(std::string_view keyId,
                                                           std::string_view secret);

  // Admits a request by its "Authorization" field: "Bearer " (scheme in any
  // case) and the session token, the standard Base64 of types::Encode of an
  // open session's record, byte for byte. Counts one use of the session; the
  // request after the last allowed use is refused and closes the session.
  // Errors: "missing bearer token", "unknown session token", "session token
  // used up".
  platform::errors::Error Admit(std::string_view authorization);

 private:
  struct Secret {
    std::string text;
    std::chrono::steady_clock::time_point expires;
  };
  struct Session {
    std::uint64_t serial = 0;  // key of order_
    std::int64_t uses = 0;
  };

  void dropExpiredSecrets(std::chrono::steady_clock::time_point now);
  void forget(std::unordered_map<std::string, Session>::iterator session);

  const std::string keyId_;
  const AuthorityLimits limits_;
  const Clock clock_;

  std::mutex mutex_;
  std::vector<Secret> secrets_;  // oldest first
  // Keyed by the token text the client sends, so admission is one lookup
  // and any deviation from the exact encoding is refused.
  std::unordered_map<std::string, Session> sessions_;
  std::map<std::uint64_t, std::string> order_;  // serial -> token, oldest first
  std::uint64_t nextSerial_ = 0;
};

}  // namespace registry_emulator
