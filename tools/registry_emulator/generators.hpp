// Bodies made and swallowed on the fly, for transfers of any size without
// storage: GET /generate/<n> sends n pseudo-random bytes, POST /discard
// reads a body and tells its length and SHA-256.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "registry_emulator/exchange.hpp"

namespace registry_emulator {

// `path` is "/generate/<n>": n bytes of PseudoRandomStream, chunked; 400
// for a malformed n, 405 for a method other than GET.
template <class Stream>
boost::asio::awaitable<void> generate(Exchange<Stream>& x, std::string_view path);

// Answers {"bytes":<count>,"sha256":"<hex>"} for the body read; 405 for a
// method other than POST.
template <class Stream>
boost::asio::awaitable<void> discard(Exchange<Stream>& x);

}  // namespace registry_emulator
