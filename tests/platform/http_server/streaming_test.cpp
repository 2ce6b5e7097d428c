// Large bodies both ways and many connections at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/http/body_reader.hpp"
#include "platform/http_server/server.hpp"
#include "server_fixture.hpp"
#include "test_server.hpp"

namespace platform::http_server::testing {
namespace {

namespace asio = boost::asio;
using test_support::Crc32;
using test_support::PatternBytes;

constexpr std::uint64_t kLarge = 64ull << 20;
// Has to divide kLarge evenly, as the send loops always pass a whole piece: 64 MiB / 64 KiB = 1024
// pieces.
constexpr std::size_t kPiece = 64 * 1024;

// Computes the expected checksum piece by piece, handing each CRC to the next call, so the whole
// pattern is never in memory. The last piece is trimmed: a size of 100000 gives 65536 and then
// 34464 bytes.
std::uint32_t patternCrc(std::uint64_t size) {
  std::uint32_t crc = 0;
  for (std::uint64_t at = 0; at < size; at += kPiece)
    crc = Crc32(PatternBytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at))), crc);
  return crc;
}

// Answers "<size> <crc>" of the request body, read in pieces.
asio::awaitable<void> sumBody(ResponseWriter& w, ServerRequest& r) {
  std::vector<char> buffer(kPiece);
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  for (;;) {
    // A read yields an error, zero at the end of the body, or a count that may be less than the
    // buffer, so only the first *n bytes are summed.
    auto n = co_await r.body->Read(asio::buffer(buffer));
    if (!n) {
      co_await Put(w, "error: " + n.Err().Text());
      co_return;
    }
    if (*n == 0) break;
    size += *n;
    crc = Crc32(std::string_view(buffer.data(), *n), crc);
  }
  co_await Put(w, std::to_string(size) + " " + std::to_string(crc));
}

// Sends PatternBytes(0, kLarge) in pieces.
asio::awaitable<void> sendPattern(ResponseWriter& w, ServerRequest&) {
  for (std::uint64_t at = 0; at < kLarge; at += kPiece) {
    auto n = co_await Write(w, PatternBytes(at, kPiece));
    if (!n) {
      ADD_FAILURE() << n.Err().Text();
      co_return;
    }
  }
}

// Needs a response with a complete head, as it cuts after the first blank line.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST_F(HttpServerTest, LargeUploadIsStreamed) {
  Serve(sumBody);
  const std::string expected = std::to_string(kLarge) + " " + std::to_string(patternCrc(kLarge));
  // Both uploads use this one connection, so the second also shows that the first body was
  // consumed exactly to its end.
  auto client = Connect();

  client->Send("PUT /blob HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kLarge) + "\r\n\r\n");
  for (std::uint64_t at = 0; at < kLarge; at += kPiece) ASSERT_TRUE(client->Send(PatternBytes(at, kPiece)));
  EXPECT_EQ(bodyOf(client->ReadResponse()), expected);

  client->Send("PUT /blob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::uint64_t at = 0; at < kLarge; at += kPiece) {
    // Chunks of varying size, split across sends.
    const std::size_t half = static_cast<std::size_t>(at / kPiece % 7 + 1) * 1000;
    const std::string piece = PatternBytes(at, kPiece);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", half);
    ASSERT_TRUE(client->Send(line + piece.substr(0, half) + "\r\n"));
    std::snprintf(line, sizeof line, "%zx\r\n", kPiece - half);
    ASSERT_TRUE(client->Send(line + piece.substr(half) + "\r\n"));
  }
  client->Send("0\r\n\r\n");
  EXPECT_EQ(bodyOf(client->ReadResponse()), expected);
}

TEST_F(HttpServerTest, LargeDownloadIsStreamedInChunks) {
  Serve(sendPattern);
  auto client = Connect();
  client->Send("GET /blob HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = client->ReadHead();
  ASSERT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::size_t chunks = 0;
  for (;;) {
    const std::string line = client->ReadUntil("\r\n");
    // A size line has at least one hex digit plus CRLF.
    ASSERT_GE(line.size(), 3u);
    const std::size_t n = std::stoul(line, nullptr, 16);
    // Takes the CRLF after the data too. For the zero chunk this is the blank line that ends the
    // body, so it must be read before the break to leave the connection ready for the next
    // request.
    const std::string data = client->Read(n + 2);
    ASSERT_EQ(data.size(), n + 2);
    ASSERT_EQ(data.substr(n), "\r\n");
    if (n == 0) break;
    ++chunks;
    size += n;
    crc = Crc32(std::string_view(data).substr(0, n), crc);
  }
  EXPECT_EQ(size, kLarge);
  EXPECT_EQ(crc, patternCrc(kLarge));
  EXPECT_EQ(chunks, kLarge / kPiece) << "one chunk per Write";
  // Close-delimited for HTTP/1.0.
  client->Send("GET /blob HTTP/1.0\r\n\r\n");
  // The end of the connection marks the end of this body, so this has to be the client's last
  // request.
  const std::string all = client->ReadToEof();
  const std::string body = bodyOf(all);
  EXPECT_EQ(all.find("Content-Length"), std::string::npos);
  EXPECT_EQ(body.size(), kLarge);
  EXPECT_EQ(Crc32(body), patternCrc(kLarge));
}

TEST_F(HttpServerTest, ManyConnectionsAtOnce) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    auto body = co_await http::ReadAll(*r.body);
    // Echoes path and body, so an answer that reaches the wrong client or request fails the
    // comparison. A read error lands in the answer and fails it as well.
    std::string answer = std::string(r.url.encoded_path()) + "=";
    answer += body ? *body : body.Err().Text();
    co_await Put(w, answer);
  });
  constexpr int kClients = 16;
  constexpr int kRequests = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      RawClient client(Port());
      for (int i = 0; i < kRequests; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        // Offsets differ for every request, as i stays below 1000: thread 3, request 5 starts at
        // 3005 and sends 1600 bytes. Sizes run from 100 to 5800.
        const std::string body = PatternBytes(static_cast<std::uint64_t>(t * 1000 + i), 100 + 300 * i);
        client.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
        const std::string answer = client.ReadResponse();
        // Accepts either framing, as the handler doesn't set one.
        const std::string got = answer.find("chunked") == std::string::npos ? bodyOf(answer) : Dechunk(bodyOf(answer));
        EXPECT_EQ(got, path + "=" + body) << path;
      }
    });
  }
  // The threads use the fixture through this, so they must finish before the test returns.
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace platform::http_server::testing
