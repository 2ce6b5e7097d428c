// Helpers shared by the client tests: one call made and its body read, on
// the shared I/O pool, from the test's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"
#include "platform/http/client.hpp"
#include "platform/http/request.hpp"
#include "platform/http/transport.hpp"

namespace platform::http::testing {

// What came back from one call, body read to its end and closed.
struct Fetched {
  errors::Error error;      // of the call or of reading the body
  bool headArrived = false;  // the call gave a response
  int status = 0;
  std::string body;
  std::shared_ptr<Header> header;
  std::int64_t contentLength = 0;
  bool uncompressed = false;
};

Fetched Fetch(Client& client, Request request);
Fetched FetchUrl(Client& client, std::string_view method, std::string_view url);
// As Fetch, from a coroutine on a strand of `context` (an I/O thread's).
Fetched FetchOn(boost::asio::io_context& context, Client& client, Request request);

// A request that must parse.
Request MakeRequest(std::string_view method, std::string_view url, std::shared_ptr<BodyReader> body = nullptr);

std::shared_ptr<Client> NewClient(TransportOptions options = {},
                                  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero());

// A body of PatternBytes(0, size) made as it is read, whose length it does
// not tell; it cannot be produced again.
std::shared_ptr<BodyReader> PatternBody(std::uint64_t size, std::size_t piece = 40000);

}  // namespace platform::http::testing
