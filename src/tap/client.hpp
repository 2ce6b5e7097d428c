// The hand/shake exchange that turns the API key into session data.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"
#include "cent_common/exchange.hpp"
#include "platform/crypto/rsa.hpp"
#include "platform/errors/errors.hpp"
#include "platform/http/client.hpp"

namespace tap {

// Holds nothing that changes after construction, so one exchange may run on
// any thread while another runs elsewhere.
class TapClient {
 public:
  // `httpClient` is shared with the API-key client that owns this one. Each
  // hand and shake request is bounded by the overall limit that client has
  // now (none when it has none), even after that client's own limit is
  // removed: a registry that never answers must not hold a refresh forever.
  TapClient(std::string keyId, platform::crypto::RsaPrivateKey privateKey,
            std::shared_ptr<platform::http::Client> httpClient);

  // The whole exchange against the token server at `baseUrl`
  // ("scheme://host:port").
  boost::asio::awaitable<platform::errors::Result<types::AuthPayload>> GetUserData(
      std::string baseUrl) const;

  // POST /tap/v1/hand; the body of a 200 answer. Any other status is logged
  // and fails with an error whose text is empty.
  boost::asio::awaitable<platform::errors::Result<std::string>> performHandReq(
      std::string id, std::string baseUrl) const;

  // The secret enciphered (RSA-OAEP, SHA-256) in Base64 in the hand body.
  platform::errors::Result<std::string> convertHandResponseToSecretToken(
      const std::string& body) const;

  // POST /tap/v1/shake; the first JSON value of the answer, whatever its status.
  boost::asio::awaitable<platform::errors::Result<cent_common::ShakeResp>> performShakeReq(
      std::string id, std::string secretToken, std::string baseUrl) const;

 private:
  boost::asio::awaitable<platform::errors::Result<platform::http::Response>> post(
      const std::string& url, std::string json) const;

  std::string keyId_;
  platform::crypto::RsaPrivateKey privateKey_;
  // The shared client's pool and settings, with the limit fixed at construction.
  std::shared_ptr<platform::http::Client> exchangeClient_;
};

}  // namespace tap
