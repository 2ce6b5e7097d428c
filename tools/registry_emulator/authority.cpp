/*
 * Issues short-lived secrets, trades each for a session and then admits requests by that session's
 * token. The secrets and both session maps are shared by all callers and touched only with mutex_
 * held; random text and clock readings are made before it is taken. order_ and sessions_ change
 * together, so the lowest serial leads to the oldest open session.
 */
#include "registry_emulator/authority.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <utility>

#include "platform/crypto/base64.hpp"
#include "registry_emulator/streams.hpp"

namespace registry_emulator {
namespace {

namespace errors = platform::errors;

constexpr std::size_t kSecretLength = 32;

// 64 characters, so that each random byte maps onto one of them evenly.
constexpr std::string_view kSecretAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string printableSecret() {
  std::string secret = RandomBytes(kSecretLength);
  // The cast matters where char is signed: a negative value would give a negative remainder and an
  // index outside the alphabet. Byte 200 gives 200 % 64 = 8, the letter I.
  for (char& c : secret) c = kSecretAlphabet[static_cast<unsigned char>(c) % 64];
  return secret;
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Authority::Authority(std::string keyId, AuthorityLimits limits, Clock clock)
    : keyId_(std::move(keyId)), limits_(limits), clock_(std::move(clock)) {}

// The caller must hold mutex_. A secret issued at second 0 with a lifetime of 60 is already gone
// at second 60.
void Authority::dropExpiredSecrets(std::chrono::steady_clock::time_point now) {
  std::erase_if(secrets_, [now](const Secret& s) { return s.expires <= now; });
}

void Authority::forget(std::unordered_map<std::string, Session>::iterator session) {
  // The serial is read through the iterator, which the second erase invalidates, so order_ goes
  // first.
  order_.erase(session->second.serial);
  sessions_.erase(session);
}

errors::Result<std::string> Authority::IssueSecret(std::string_view keyId) {
  if (keyId != keyId_) return errors::New("unknown API key id");
  std::string secret = printableSecret();
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  dropExpiredSecrets(now);
  if (secrets_.size() >= limits_.MaxSecrets) secrets_.erase(secrets_.begin());
  secrets_.push_back({secret, now + limits_.SecretLifetime});
  return secret;
}

errors::Result<types::AuthPayload> Authority::OpenSession(std::string_view keyId,
                                                          std::string_view secret) {
  if (keyId != keyId_) return errors::New("unknown API key id");
  types::AuthPayload payload{keyId_, Hex(RandomBytes(16)), Hex(RandomBytes(16))};
  std::string token = platform::crypto::EncodeBase64(types::Encode(payload));
  const auto now = clock_();

  std::lock_guard lock(mutex_);
  dropExpiredSecrets(now);
  const auto found = std::find_if(secrets_.begin(), secrets_.end(),
                                  [secret](const Secret& s) { return sameText(s.text, secret); });
  if (found == secrets_.end()) return errors::New("invalid or expired secret");
  secrets_.erase(found);

  if (sessions_.size() >= limits_.MaxSessions && !order_.empty()) {
    forget(sessions_.find(order_.begin()->second));
  }
  const std::uint64_t serial = nextSerial_++;
  // order_ takes its copy before the token is moved into sessions_.
  order_.emplace(serial, token);
  sessions_.emplace(std::move(token), Session{serial, 0});
  return payload;
}

errors::Error Authority::Admit(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() ||
      !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return errors::New("missing bearer token");
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);

  std::lock_guard lock(mutex_);
  const auto session = sessions_.find(std::string(token));
  if (session == sessions_.end()) return errors::New("unknown session token");
  // With TokenUses at 2, the third request finds uses at 2 and closes the session; a fourth gets
  // "unknown session token".
  if (limits_.TokenUses > 0 && session->second.uses >= limits_.TokenUses) {
    forget(session);
    return errors::New("session token used up");
  }
  ++session->second.uses;
  return {};
}

}  // namespace registry_emulator
