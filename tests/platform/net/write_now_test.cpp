#include "platform/net/write_now.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tcp_pair.hpp"

namespace platform::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Takes the client end of `pair` into an Asio socket (the pair no longer
// closes it).
tcp::socket adopt(asio::io_context& io, TcpPair& pair) {
  tcp::socket socket(io);
  socket.assign(tcp::v4(), pair.client);
  pair.client = -1;
  return socket;
}

// What the callers do: write what the socket takes now, wait for the rest.
// `now` tells what went at once.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
    tcp::socket& socket, const std::array<asio::const_buffer, 3>& buffers, std::size_t& now) {
  boost::system::error_code ec;
  now = WriteNow(socket, buffers, ec);
  if (ec || now == asio::buffer_size(buffers)) co_return std::tuple{ec, now};
  co_return co_await WriteRest(socket, buffers, now);
}

// More than any send buffer holds, in three pieces of odd sizes, read only
// after a pause: the first write stops part-way and the rest must follow
// in order, without a byte lost or repeated.
TEST(WriteNowTest, WhatTheSocketDoesNotTakeNowFollowsInOrder) {
  TcpPair pair;
  asio::io_context io;
  tcp::socket socket = adopt(io, pair);
  EnableWriteNow(socket);

  std::vector<std::uint8_t> data(24 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(data.data(), 1001),
                                                 asio::buffer(data.data() + 1001, (12 << 20) + 3),
                                                 asio::buffer(data.data() + 1004 + (12 << 20), data.size() - 1004 - (12 << 20))};
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::uint8_t> chunk(1 << 16);
    while (true) {
      const ssize_t n = ::recv(pair.server, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });

  boost::system::error_code ec;
  std::size_t written = 0;
  std::size_t now = 0;
  asio::co_spawn(io, writeAll(socket, buffers, now), [&](std::exception_ptr, auto result) {
    std::tie(ec, written) = result;
    socket.shutdown(tcp::socket::shutdown_send);
  });
  io.run();
  reader.join();

  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(now, 0u);
  EXPECT_LT(now, data.size());
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

TEST(WriteNowTest, NeverWaitsAndReportsAFailedWrite) {
  asio::io_context io;
  const std::array<asio::const_buffer, 1> hello{asio::buffer("hello", 5)};
  {
    // Not in non-blocking mode: nothing written, nothing failed; the caller
    // waits asynchronously for all of it.
    TcpPair pair;
    tcp::socket socket = adopt(io, pair);
    boost::system::error_code ec;
    EXPECT_EQ(WriteNow(socket, hello, ec), 0u);
    EXPECT_FALSE(ec);
  }
  {
    // The peer reset the connection: the write's own failure comes back.
    TcpPair pair;
    tcp::socket socket = adopt(io, pair);
    EnableWriteNow(socket);
    const linger abort{1, 0};
    ::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(pair.server);
    pair.server = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    EXPECT_EQ(WriteNow(socket, hello, ec), 0u);
    EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
  }
}

}  // namespace
}  // namespace platform::net
