/*
 * Runs one client call to its end and flattens the outcome into plain values a test can compare.
 * FetchUrl goes through Fetch; Fetch and FetchOn both block in RunSync on the same coroutine and
 * differ only in the executor it runs on. The remaining functions build the requests, clients and
 * generated bodies that such calls take.
 */
#include "fetch.hpp"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <cstring>

#include "platform/runtime/runtime.hpp"
#include "test_server.hpp"

namespace platform::http::testing {
namespace asio = boost::asio;

namespace {

asio::awaitable<Fetched> fetch(Client& client, Request request) {
  Fetched f;
  auto response = co_await client.Do(request);
  if (!response) {
    f.error = response.Err();
    co_return f;
  }
  // Set before the body is read, so an error with this flag true means the body failed, and with
  // it false that the call did.
  f.headArrived = true;
  f.status = response->statusCode;
  f.header = response->header;
  f.contentLength = response->contentLength;
  f.uncompressed = response->uncompressed;
  auto body = co_await ReadAll(*response->body);
  // Closed before the result is looked at, so a body whose read failed is closed too.
  response->body->Close();
  if (!body)
    f.error = body.Err();
  else
    f.body = std::move(*body);
  co_return f;
}

class Pattern final : public BodyReader {
 public:
  Pattern(std::uint64_t size, std::size_t piece) : size_(size), piece_(piece) {}
  asio::awaitable<errors::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    // The smallest of the three bounds keeps at_ from passing size_. With size 100000, piece 40000
    // and a larger buffer, the reads give 40000, 40000, 20000 and then 0, which ends the body.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), piece_, size_ - at_}));
    const std::string bytes = test_support::PatternBytes(at_, n);
    std::memcpy(buffer.data(), bytes.data(), n);
    at_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  std::uint64_t size_;
  std::size_t piece_;
  std::uint64_t at_ = 0;
};

}  // namespace

Fetched Fetch(Client& client, Request request) {
  return runtime::RunSync(fetch(client, std::move(request)));
}

Fetched FetchOn(asio::io_context& context, Client& client, Request request) {
  return runtime::RunSync(
      runtime::RunOn(asio::make_strand(context), fetch(client, std::move(request))));
}

Fetched FetchUrl(Client& client, std::string_view method, std::string_view url) {
  return Fetch(client, MakeRequest(method, url));
}

Request MakeRequest(std::string_view method, std::string_view url, std::shared_ptr<BodyReader> body) {
  auto request = NewRequest(std::string(method), url, std::move(body));
  if (!request) throw std::runtime_error(request.Err().Text());
  return std::move(request).Value();
}

std::shared_ptr<Client> NewClient(TransportOptions options, std::chrono::nanoseconds timeout) {
  return std::make_shared<Client>(std::make_shared<Transport>(std::move(options)), ClientOptions{timeout});
}

std::shared_ptr<BodyReader> PatternBody(std::uint64_t size, std::size_t piece) {
  return std::make_shared<Pattern>(size, piece);
}

}  // namespace platform::http::testing
