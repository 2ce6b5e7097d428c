// A registry for tests of the token exchange: it answers the hand and shake
// requests for one RSA key, issues numbered session tokens and checks the
// bearer token of every other request. Tests steer it through its fields.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace test_support {

class FakeRegistry {
 public:
  // `key` is the API key's RSA key; `keyId` its id; `options` those of its
  // server (TLS, the address).
  FakeRegistry(std::shared_ptr<EVP_PKEY> key, std::string keyId, ServerOptions options = {});

  // The API key string: Base64 of the key's PKCS#1 DER.
  std::string KeyString() const;
  // "http://127.0.0.1:<port>", or as TestServer::Url says for other options.
  std::string BaseUrl() const;
  // Between Stop and Start there is none. Its head handler is the
  // registry's own (see refuseBeforeBody).
  TestServer& server() { return *server_; }

  // Stops serving: every connection closes and the port refuses
  // connections until Start.
  void Stop();
  // Serves again on the same port, accepting the sessions issued before.
  void Start();

  // The session token the proxy sends for session number `n` (1, 2, ...).
  static std::string TokenFor(int n);

  // Steering, safe to change at any time from any thread.
  std::atomic<int> handStatus{200};
  std::atomic<std::chrono::milliseconds> handDelay{std::chrono::milliseconds(0)};
  std::atomic<bool> handNever{false};  // the hand is never answered
  // When not empty, sent instead of the ciphertext.
  void SetHandBody(std::string body);
  // Sent instead of the session data.
  void SetShakeReply(std::optional<Reply> reply);
  // Answers for requests outside /tap/v1 that carry an accepted token; the
  // default is 200 "ok". Requests with another token, or none, get 401.
  void SetOnAuthorized(std::function<Reply(const ReceivedRequest&)> handler);
  // Sessions whose tokens the registry accepts; every issued one by default.
  void RevokeAll();
  // Refuse a request with a token not accepted as soon as its head arrives,
  // before reading its body, as registries that check the token first do;
  // `unreadBody` says what then becomes of the body.
  std::atomic<bool> refuseBeforeBody{false};
  std::atomic<Reply::Unread> unreadBody{Reply::Unread::Close};

  // Completed exchanges, which is the number of sessions issued.
  int Exchanges() const { return issued_.load(); }
  // The session tokens issued so far (what follows "Bearer "), and the
  // secret that every hand enciphers: what must never show up in a log.
  std::vector<std::string> IssuedTokens() const;
  const std::string& Secret() const { return secret_; }
  // Targets in the order they arrived.
  std::vector<std::string> Targets() const;

 private:
  Reply handle(const ReceivedRequest& request);
  std::optional<Reply> handleHead(const ReceivedRequest& request);
  bool accepts(const std::string& authorization) const;
  static Reply refusal();

  std::shared_ptr<EVP_PKEY> key_;
  std::string keyId_;
  std::string secret_ = "s3cr3t-\"<&>\n";  // escaping must survive the round trip
  std::atomic<int> issued_{0};
  mutable std::mutex mutex_;  // guards what follows
  std::set<std::string> accepted_;
  std::string handBodyOverride_;
  std::optional<Reply> shakeOverride_;
  std::function<Reply(const ReceivedRequest&)> onAuthorized_;
  ServerOptions options_;  // the port becomes the one first bound
  std::string baseUrl_;
  std::unique_ptr<TestServer> server_;
};

// A 1024-bit RSA key made once per test binary.
const std::shared_ptr<EVP_PKEY>& TestRsaKey();
// Another one, unrelated.
const std::shared_ptr<EVP_PKEY>& OtherRsaKey();

}  // namespace test_support
