// A server on 127.0.0.1 and a port of the system's choosing, serving the
// test's handler, and small helpers for handlers.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/server.hpp"
#include "raw_client.hpp"

namespace platform::http_server::testing {

using test_support::Dechunk;
using test_support::MaskDate;
using test_support::RawClient;

class HttpServerTest : public ::testing::Test {
 protected:
  void Serve(Handler handler) {
    auto server = Server::Listen("127.0.0.1", 0);
    ASSERT_TRUE(server) << server.Err().Text();
    server_ = std::move(*server);
    server_->Serve(std::move(handler));
  }
  int Port() const { return server_->Port(); }
  std::unique_ptr<RawClient> Connect() const { return std::make_unique<RawClient>(Port()); }

  // One request on a fresh connection; the whole answer up to the close.
  std::string Exchange(std::string_view request) {
    RawClient client(Port());
    client.Send(request);
    return MaskDate(client.ReadToEof());
  }

 private:
  std::unique_ptr<Server> server_;
};

// What handlers note down, for the test thread to check.
class Notes {
 public:
  void Add(std::string note) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(note));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

inline boost::asio::awaitable<errors::Result<std::size_t>> Write(ResponseWriter& w, std::string_view text) {
  return w.Write(boost::asio::buffer(text));
}

// Writes `text` where a failure shows in what the client receives anyway.
inline boost::asio::awaitable<void> Put(ResponseWriter& w, std::string_view text) {
  auto written = co_await w.Write(boost::asio::buffer(text));
  (void)written;
}

}  // namespace platform::http_server::testing
