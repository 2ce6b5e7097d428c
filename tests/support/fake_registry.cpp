/*
 * Plays the registry's side of a two-step exchange on a TestServer. The hand reply carries the
 * secret encrypted to the RSA key; a shake that returns it in clear gets a numbered session, whose
 * token then counts as a valid bearer. A token follows from its number alone, so tests can compute
 * it with TokenFor. Request handling and the setters share state under mutex_, while issued_ is
 * atomic.
 */
#include "fake_registry.hpp"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json.hpp>

namespace test_support {
namespace {

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes give 8. EVP_EncodeBlock also writes a
  // NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string oaepEncrypt(EVP_PKEY* key, std::string_view plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  // Both digests must match the decrypting side. With SHA-256 a 1024-bit key takes at most 128 -
  // 2*32 - 2 = 62 bytes of plaintext.
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  // With no output buffer this call gives the largest size needed; the second one sets the size
  // really written.
  EVP_PKEY_encrypt(ctx, nullptr, &size, in, plain.size());
  std::string out(size, '\0');
  EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &size, in, plain.size());
  out.resize(size);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::shared_ptr<EVP_PKEY> makeKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(1024), EVP_PKEY_free);
}

}  // namespace

const std::shared_ptr<EVP_PKEY>& TestRsaKey() {
  static const auto key = makeKey();
  return key;
}

const std::shared_ptr<EVP_PKEY>& OtherRsaKey() {
  static const auto key = makeKey();
  return key;
}

FakeRegistry::FakeRegistry(std::shared_ptr<EVP_PKEY> key, std::string keyId, ServerOptions options)
    : key_(std::move(key)), keyId_(std::move(keyId)), options_(std::move(options)) {
  Start();
  // Keeping the bound port lets a later Start listen on the same one, and the stored URL stays
  // available while server_ is null.
  options_.port = server_->Port();
  baseUrl_ = server_->Url("");
}

void FakeRegistry::Stop() { server_.reset(); }

void FakeRegistry::Start() {
  server_ = std::make_unique<TestServer>([this](const ReceivedRequest& r) { return handle(r); }, options_);
  server_->SetHeadHandler([this](const ReceivedRequest& r) { return handleHead(r); });
}

std::string FakeRegistry::KeyString() const {
  // A null pointer makes i2d_PrivateKey allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(key_.get(), &der);
  std::string text = base64(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return text;
}

std::string FakeRegistry::BaseUrl() const { return baseUrl_; }

std::string FakeRegistry::TokenFor(int n) {
  // The text is compared in encoded form, so field order, spacing and the final newline all count.
  const std::string json = "{\"userName\":\"user\",\"token\":\"tok-" + std::to_string(n) +
                           "\",\"sessionId\":\"session-" + std::to_string(n) + "\"}\n";
  return base64(json);
}

void FakeRegistry::SetHandBody(std::string body) {
  std::lock_guard lock(mutex_);
  handBodyOverride_ = std::move(body);
}

void FakeRegistry::SetShakeReply(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  shakeOverride_ = std::move(reply);
}

void FakeRegistry::SetOnAuthorized(std::function<Reply(const ReceivedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  onAuthorized_ = std::move(handler);
}

void FakeRegistry::RevokeAll() {
  std::lock_guard lock(mutex_);
  // issued_ is left alone, so the next session gets a new number and revoked tokens stay refused.
  accepted_.clear();
}

std::vector<std::string> FakeRegistry::IssuedTokens() const {
  std::vector<std::string> tokens;
  // Built from the count, so revoked tokens are listed too.
  for (int n = 1; n <= issued_; ++n) tokens.push_back(TokenFor(n));
  return tokens;
}

bool FakeRegistry::accepts(const std::string& authorization) const {
  std::lock_guard lock(mutex_);
  // The set holds whole field values, "Bearer " included, so the match is exact.
  return accepted_.count(authorization) > 0;
}

Reply FakeRegistry::refusal() {
  Reply reply;
  reply.status = 401;
  reply.fields = {{"WWW-Authenticate", "Bearer realm=\"fake-registry\""}};
  reply.body = "token refused";
  return reply;
}

std::optional<Reply> FakeRegistry::handleHead(const ReceivedRequest& request) {
  // The exchange requests are let through because they come before the client has a token.
  if (!refuseBeforeBody || request.target.rfind("/tap/v1/", 0) == 0) return std::nullopt;
  if (accepts(request.Field("Authorization"))) return std::nullopt;
  Reply reply = refusal();
  reply.unread = unreadBody;
  return reply;
}

std::vector<std::string> FakeRegistry::Targets() const {
  std::vector<std::string> targets;
  for (const auto& r : server_->Received()) targets.push_back(r.target);
  return targets;
}

Reply FakeRegistry::handle(const ReceivedRequest& request) {
  std::string handBodyOverride;
  std::optional<Reply> shakeOverride;
  std::function<Reply(const ReceivedRequest&)> onAuthorized;
  {
    // Copies are taken so that the lock is free while replying: accepts locks the same mutex, and
    // a test's handler may call the setters.
    std::lock_guard lock(mutex_);
    handBodyOverride = handBodyOverride_;
    shakeOverride = shakeOverride_;
    onAuthorized = onAuthorized_;
  }
  Reply reply;
  if (request.target == "/tap/v1/hand") {
    // Delay and silence apply whatever the outcome. After them a status other than 200 comes
    // first, then the override, then the check of the id.
    reply.delay = handDelay.load();
    reply.never = handNever;
    reply.status = handStatus;
    const auto body = boost::json::parse(request.body).as_object();
    if (reply.status != 200) {
      reply.body = "nope";
    } else if (!handBodyOverride.empty()) {
      reply.body = handBodyOverride;
    } else if (body.at("id").as_string() != keyId_) {
      reply.status = 401;
    } else {
      // OAEP is randomized, so the ciphertext differs from one hand to the next.
      reply.body = base64(oaepEncrypt(key_.get(), secret_)) + "\n";
    }
    return reply;
  }
  if (request.target == "/tap/v1/shake") {
    // An override skips the secret check and issues no session, so Exchanges does not move.
    if (shakeOverride) return *shakeOverride;
    const auto body = boost::json::parse(request.body).as_object();
    if (body.at("secret").as_string() != secret_) {
      reply.status = 401;
      reply.body = "{}";
      return reply;
    }
    const int n = ++issued_;
    {
      std::lock_guard lock(mutex_);
      // Accepted before the reply is returned, so the client can use the token as soon as it has
      // it.
      accepted_.insert("Bearer " + TokenFor(n));
    }
    reply.body = "{\"id\":\"" + keyId_ + "\",\"data\":{\"userName\":\"user\",\"token\":\"tok-" +
                 std::to_string(n) + "\",\"sessionId\":\"session-" + std::to_string(n) + "\"}}";
    return reply;
  }
  if (!accepts(request.Field("Authorization"))) return refusal();
  if (onAuthorized) return onAuthorized(request);
  reply.body = "ok";
  return reply;
}

}  // namespace test_support
