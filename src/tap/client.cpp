/*
 * Runs the two-step exchange as a chain: the hand answer is decoded and decrypted with the private
 * key, and the resulting secret is sent back in the shake request, whose answer becomes the
 * session data. Each step needs the result of the one before, and the first failure ends the chain
 * and goes to the caller. Both requests go out through one helper as JSON posts.
 */
#include "tap/client.hpp"

#include <array>

#include "platform/crypto/base64.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/json/first_value.hpp"
#include "platform/log/log.hpp"

namespace tap {

namespace errors = platform::errors;
namespace http = platform::http;
namespace log = platform::log;
using boost::asio::awaitable;

namespace {

// Reads `body` until its first JSON value is complete (or it ends): what
// follows the value is never looked at, so it is not read either.
awaitable<errors::Result<std::string>> readFirstJsonValue(http::BodyReader& body) {
  std::string text;
  platform::json::FirstValueEnd end;
  std::array<char, 4 * 1024> piece;
  for (;;) {
    auto n = co_await body.Read(boost::asio::buffer(piece));
    if (!n) co_return n.Err();
    // A body that ends early is returned as it stands, possibly empty, and is left to the decoder
    // to judge.
    if (*n == 0) co_return text;
    text.append(piece.data(), *n);
    // `end` carries its state from piece to piece, so each piece is fed once and in order. With
    // `{"a":` and then `1}`, the second call completes the value. Bytes after the value in the
    // same piece stay in the text.
    if (end.Feed(std::string_view(piece.data(), *n))) co_return text;
  }
}

}  // namespace

// `httpClient` is dereferenced here and must not be null. Its transport is shared, while its
// timeout is read once.
TapClient::TapClient(std::string keyId, platform::crypto::RsaPrivateKey privateKey,
                     std::shared_ptr<http::Client> httpClient)
    : keyId_(std::move(keyId)),
      privateKey_(std::move(privateKey)),
      exchangeClient_(std::make_shared<http::Client>(
          httpClient->transport(), http::ClientOptions{httpClient->Timeout()})) {}

// `url` is a reference and callers pass a temporary, so the call must be awaited within the same
// full expression.
awaitable<errors::Result<http::Response>> TapClient::post(const std::string& url,
                                                          std::string json) const {
  co_return co_await exchangeClient_->Post(url, "application/json",
                                           http::NewStringBody(std::move(json)));
}

awaitable<errors::Result<std::string>> TapClient::performHandReq(std::string id,
                                                                 std::string baseUrl) const {
  // Built before the co_await: g++ 12 mishandles temporaries inside one.
  const cent_common::HandReqPayload payload{id};
  std::string json = cent_common::Encode(payload);
  // The path is appended as plain text: a `baseUrl` ending in "/" would yield a double slash.
  auto resp = co_await post(baseUrl + "/tap/v1/hand", std::move(json));
  if (!resp) co_return resp.Err();
  auto body = co_await http::ReadAll(*resp->body);
  // Closed before the result is checked, so that a failed read releases the body too.
  resp->body->Close();
  if (!body) {
    log::Errorf("failed reading hand response body. error: %s", body.Err());
    co_return body.Err();
  }
  if (resp->statusCode == 200) co_return std::move(*body);
  log::Errorf("TAP Hand request failed. Status Code: %d, Body: %s", resp->statusCode, *body);
  // The text is empty but this is still a failure; the status and body appear only in the log line
  // above.
  co_return errors::New("");
}

errors::Result<std::string> TapClient::convertHandResponseToSecretToken(
    const std::string& body) const {
  auto ciphertext = platform::crypto::DecodeBase64(body);
  if (!ciphertext) {
    log::Errorf("failed base 64 decoding token recieved from hand response. error: %s",
                ciphertext.Err());
    return ciphertext.Err();
  }
  auto secret = platform::crypto::DecryptOAEP(privateKey_, *ciphertext);
  if (!secret) {
    log::Errorf("failed decrypting token. error: %s", secret.Err());
    return secret.Err();
  }
  return std::move(*secret);
}

awaitable<errors::Result<cent_common::ShakeResp>> TapClient::performShakeReq(
    std::string id, std::string secretToken, std::string baseUrl) const {
  const cent_common::ShakeReqPayload payload{id, secretToken};
  std::string json = cent_common::Encode(payload);
  auto resp = co_await post(baseUrl + "/tap/v1/shake", std::move(json));
  if (!resp) co_return resp.Err();
  auto body = co_await readFirstJsonValue(*resp->body);
  resp->body->Close();
  // A read failure is put into the same result type as a decoding failure, so the single check
  // below logs and returns either.
  auto shake = body ? cent_common::DecodeShakeResp(*body)
                    : errors::Result<cent_common::ShakeResp>(body.Err());
  if (!shake) log::Errorf("failed decoding shake response. error: %s", shake.Err());
  co_return shake;
}

awaitable<errors::Result<types::AuthPayload>> TapClient::GetUserData(std::string baseUrl) const {
  auto hand = co_await performHandReq(keyId_, baseUrl);
  if (!hand) co_return hand.Err();
  auto secret = convertHandResponseToSecretToken(*hand);
  if (!secret) co_return secret.Err();
  auto shake = co_await performShakeReq(keyId_, *secret, baseUrl);
  if (!shake) co_return shake.Err();
  co_return types::AuthPayloadFromData(shake->Data);
}

}  // namespace tap
