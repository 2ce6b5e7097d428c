/*
 * Runs a two-step exchange in which a client shows that it can decipher what was enciphered with
 * the public key: hand sends out a new secret as ciphertext, and shake takes the plain secret back
 * and opens a session with it. Both check the method, read a bounded body, pick out its JSON
 * members and then ask the authority; a step that fails ends the coroutine. The handlers keep
 * nothing between requests, so the authority in the shared settings is what links a shake to its
 * earlier hand.
 */
#include "registry_emulator/token_exchange.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/read.hpp"
#include "registry_emulator/key.hpp"

namespace registry_emulator {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace errors = platform::errors;

// Hand and shake bodies are a few dozen bytes; more is refused with 413.
constexpr std::size_t kJsonLimit = 64 * 1024;

// The body of a hand or shake request, at most kJsonLimit bytes; nothing
// when the connection failed or the body was too long (then answered 413).
template <class Stream>
asio::awaitable<std::optional<std::string>> readSmallBody(Exchange<Stream>& x) {
  std::string body;
  bool tooLong = false;
  errors::Error err = co_await readBody(x, [&](std::string_view part) {
    // Once set, the flag stays set, and later parts are dropped while reading goes on, so `body`
    // never outgrows the limit. With 65,530 bytes held, a part of 10 makes 65,540, over 65,536,
    // and is dropped whole; a following part of 2 would fit but must not be joined on after the
    // gap.
    tooLong = tooLong || body.size() + part.size() > kJsonLimit;
    if (!tooLong) body.append(part);
  });
  // Tested before `tooLong`, so no 413 is attempted after a failed read.
  if (err) co_return std::nullopt;
  if (tooLong) {
    co_await replyText(x, http::status::payload_too_large, "request body too large\n");
    co_return std::nullopt;
  }
  co_return body;
}

// The text members `names` of the JSON object `body`, matched by key
// exactly or else ignoring case, as the registry's clients expect.
errors::Result<std::vector<std::string>> textMembers(
    std::string_view body, std::initializer_list<std::string_view> names) {
  auto value = platform::json::Read(body);
  if (!value) return value.Err();
  if (!value->is_object()) return errors::New("expected a JSON object");
  std::vector<std::string> texts;
  // Texts come out in the order of `names`, not of the body, so callers index them by position. An
  // empty string passes.
  for (const std::string_view name : names) {
    const boost::json::value* member = platform::json::FindMember(value->as_object(), name);
    if (member == nullptr || !member->is_string()) {
      return errors::New("expected a string member \"" + std::string(name) + "\"");
    }
    texts.emplace_back(member->as_string());
  }
  return texts;
}

// Used for shake's 400 and 401 replies; hand sends its errors as plain text, and the 413 is plain
// text for both.
std::string jsonError(std::string_view text) {
  return platform::json::EncodeTextObject({{"error", text}});
}

}  // namespace

template <class Stream>
asio::awaitable<void> hand(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::post) {
    co_await methodNotAllowed(x, "POST");
    co_return;
  }
  const std::optional<std::string> body = co_await readSmallBody(x);
  if (!body) co_return;
  auto members = textMembers(*body, {"id"});
  if (!members) {
    std::string text = "malformed hand request: " + members.Err().Text() + "\n";
    co_await replyText(x, http::status::bad_request, std::move(text));
    co_return;
  }
  auto secret = x.settings.authority->IssueSecret((*members)[0]);
  if (!secret) {
    co_await replyText(x, http::status::unauthorized, secret.Err().Text() + "\n");
    co_return;
  }
  auto ciphertext = EncryptOAEP(x.settings.publicKey.get(), *secret);
  if (!ciphertext) {
    std::string text = "cannot encipher the secret: " + ciphertext.Err().Text() + "\n";
    co_await replyText(x, http::status::internal_server_error, std::move(text));
    co_return;
  }
  co_await replyText(x, http::status::ok, platform::crypto::EncodeBase64(*ciphertext));
}

template <class Stream>
asio::awaitable<void> shake(Exchange<Stream>& x) {
  if (x.request().method() != http::verb::post) {
    co_await methodNotAllowed(x, "POST");
    co_return;
  }
  const std::optional<std::string> body = co_await readSmallBody(x);
  if (!body) co_return;
  auto members = textMembers(*body, {"id", "secret"});
  if (!members) {
    std::string json = jsonError("malformed shake request: " + members.Err().Text());
    co_await replyJson(x, http::status::bad_request, std::move(json));
    co_return;
  }
  // Refers into `members`, which must stay alive and unchanged until the reply is built.
  const std::string& id = (*members)[0];
  auto session = x.settings.authority->OpenSession(id, (*members)[1]);
  if (!session) {
    co_await replyJson(x, http::status::unauthorized, jsonError(session.Err().Text()));
    co_return;
  }
  // The session record as the token will carry it, without its line feed.
  std::string data = types::Encode(*session);
  // Drops the last character unchecked, so the encoding must end in a line feed; otherwise the
  // record would lose its closing brace. The record is then spliced in as raw JSON, while `id`,
  // which comes from the client, has to be escaped.
  data.pop_back();
  std::string json = "{\"id\":" + platform::json::EncodeString(id) + ",\"data\":" + data + "}\n";
  co_await replyJson(x, http::status::ok, std::move(json));
}

template asio::awaitable<void> hand(Exchange<PlainStream>&);
template asio::awaitable<void> hand(Exchange<TlsStream>&);
template asio::awaitable<void> shake(Exchange<PlainStream>&);
template asio::awaitable<void> shake(Exchange<TlsStream>&);

}  // namespace registry_emulator
