// The registry's side of the token exchange: POST /tap/v1/hand gives the
// API key's holder a secret enciphered for its key, POST /tap/v1/shake
// trades the deciphered secret for session data. Neither asks for a token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "registry_emulator/exchange.hpp"

namespace registry_emulator {

// Reads {"id": ...} and answers the Base64 ciphertext of a new secret; 401
// for another key id, 400 for a malformed body, 413 for a long one.
template <class Stream>
boost::asio::awaitable<void> hand(Exchange<Stream>& x);

// Reads {"id": ..., "secret": ...} and answers {"id": ..., "data": session};
// 401 for a secret that was not issued or has expired.
template <class Stream>
boost::asio::awaitable<void> shake(Exchange<Stream>& x);

}  // namespace registry_emulator
