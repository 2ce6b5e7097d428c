// The transport against the test server: connection reuse and its limits,
// retries on stale connections, compression, framing and the response head.
#include "platform/http/transport.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "fetch.hpp"
#include "platform/http/dial.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"
#include "test_server.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;
using test_support::TestServer;
using testing::Fetch;
using testing::Fetched;
using testing::FetchUrl;
using testing::MakeRequest;
using testing::NewClient;

// A body that can give its bytes again, as a forwarded one kept for a retry.
class replayableText final : public BodyReader {
 public:
  explicit replayableText(std::string text) : text_(std::move(text)) {}
  // Copies the smaller of the buffer's size and what is left, so a text of 4 bytes read through a
  // 3-byte buffer gives 3, then 1, then 0. The final 0 is how a reader reports the end of the
  // body; it is not an error.
  boost::asio::awaitable<errors::Result<std::size_t>> Read(boost::asio::mutable_buffer buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void Close() override {}
  // Hands out a new reader over the whole text, starting at byte 0 however far this one has been
  // read. The two share no position, so a half-sent body can start again from its beginning.
  std::shared_ptr<BodyReader> Replay() override { return std::make_shared<replayableText>(text_); }

 private:
  std::string text_;
  // Stays between 0 and the text's size, since Read adds at most what is left. The subtraction in
  // Read relies on this to stay clear of unsigned wrap.
  std::size_t at_ = 0;
};

// Puts method and target into the body, so a test that shares a connection can tell that each
// answer belongs to the request just made.
Reply echoTarget(const test_support::ReceivedRequest& r) {
  Reply reply;
  reply.body = r.method + " " + r.target;
  return reply;
}

// Starts `n` calls at once and keeps every response unread until all have
// arrived, so that each needs a connection of its own; then reads and
// closes them all.
void overlapping(Client& client, const std::string& url, int n) {
  std::vector<std::future<errors::Result<Response>>> calls;
  // The tasks borrow `client` and `url` by reference. That holds even on an early return, because
  // a future from std::async waits for its task when it is destroyed.
  for (int i = 0; i < n; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return runtime::RunSync(client.Get(url)); }));
  // Holding the responses with their bodies unread keeps their connections busy, so none can be
  // handed to a call that is still starting.
  std::vector<Response> held;
  for (auto& call : calls) {
    auto response = call.get();
    // A failed ASSERT leaves this helper but not the test that called it, so the caller carries on
    // to its own checks.
    ASSERT_TRUE(response) << response.Err().Text();
    held.push_back(std::move(*response));
  }
  for (auto& response : held) {
    // The body is read to its end before Close, because a body closed early costs the connection
    // and would upset the callers' counts of idle ones.
    auto body = runtime::RunSync(ReadAll(*response.body));
    EXPECT_TRUE(body) << body.Err().Text();
    response.body->Close();
  }
}

TEST(TransportPoolTest, SequentialRequestsShareOneConnection) {
  TestServer server(echoTarget);
  auto client = NewClient();
  for (int i = 0; i < 5; ++i) {
    const auto f = FetchUrl(*client, "GET", server.Url("/n/" + std::to_string(i)));
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.body, "GET /n/" + std::to_string(i));
  }
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(TransportPoolTest, IdleLimitPerHost) {
  // `configured` is the option as set and `kept` the idle connections expected to remain: 0
  // selects a default of 2, and -1 keeps none.
  const struct {
    std::int64_t configured;
    int kept;
  } cases[] = {{0, 2}, {-1, 0}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("maxIdleConnsPerHost " + std::to_string(c.configured));
    TestServer server(echoTarget);
    TransportOptions options;
    options.maxIdleConnsPerHost = c.configured;
    auto client = NewClient(options);
    overlapping(*client, server.Url(), 4);
    // Four overlapping calls need four connections whatever the limit is, as the limit applies to
    // idle ones. It takes effect when the four are given back.
    ASSERT_EQ(server.Accepted(), 4);
    // The second wave finds `kept` idle connections and dials the rest.
    overlapping(*client, server.Url(), 4);
    // With the default limit, 2 of the second wave's 4 calls reuse a connection and 2 dial, which
    // gives 4 + 4 - 2 = 6. With -1 it is 8, and with 3 it is 5.
    EXPECT_EQ(server.Accepted(), 4 + 4 - c.kept);
    const int before = server.Accepted();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
    // Requests made one after another need a single idle connection, so any limit above zero gives
    // no new dials, while keeping none costs one dial for each of the three.
    EXPECT_EQ(server.Accepted(), before + (c.kept == 0 ? 3 : 0));
  }
}

TEST(TransportPoolTest, OnlyABodyReadToItsEndFreesTheConnection) {
  TestServer server([](const auto&) {
    Reply r;
    // Far larger than the ten bytes read below, so the first body still has most of its data to
    // come when it is closed.
    r.body = std::string(200000, 'x');
    return r;
  });
  auto client = NewClient();
  const auto url = server.Url();
  // The captures live in the lambda object, not in the coroutine's frame. The temporary lasts
  // until the end of this statement, and RunSync returns within it; a coroutine started here and
  // left running would lose them.
  runtime::RunSync([&]() -> boost::asio::awaitable<void> {
    // Closed after a few bytes: the connection goes.
    auto first = co_await client->Get(url);
    // EXPECT is used in coroutines because ASSERT expands to a plain `return`, which a coroutine
    // may not contain.
    EXPECT_TRUE(first);
    char few[10];
    auto n = co_await first->body->Read(boost::asio::buffer(few));
    EXPECT_TRUE(n && *n > 0);
    first->body->Close();
    // A read after Close must report an error, not a count of 0, which would look like a body that
    // had ended normally.
    auto again = co_await first->body->Read(boost::asio::buffer(few));
    EXPECT_FALSE(again);
    // Read to the end and closed: it stays for the next request.
    auto second = co_await client->Get(url);
    EXPECT_TRUE(second);
    auto all = co_await ReadAll(*second->body);
    EXPECT_TRUE(all && all->size() == 200000);
    second->body->Close();
    auto third = co_await client->Get(url);
    EXPECT_TRUE(third);
    EXPECT_TRUE(co_await ReadAll(*third->body));
    third->body->Close();
  }());
  // One connection was spent on the body closed early; the second and third requests share the
  // other.
  EXPECT_EQ(server.Accepted(), 2);
}

// A reader that takes exactly a body's bytes may learn that the body ended
// without the read that gives 0; the connection serves again all the same.
// A body never says it ended before its last byte was read.
TEST(TransportPoolTest, ABodyReadToItsLastByteSaysItEnded) {
  for (const auto framing : {Reply::Framing::Length, Reply::Framing::Chunked}) {
    const bool declared = framing == Reply::Framing::Length;
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    // The framing is captured by value, since the handler is kept by the server and runs apart
    // from this loop's body.
    TestServer server([framing](const auto&) {
      Reply r;
      r.body = "0123456789";
      r.framing = framing;
      return r;
    });
    auto client = NewClient();
    const auto url = server.Url();
    runtime::RunSync([&]() -> boost::asio::awaitable<void> {
      // The second round shows that the connection serves again after the first; the count of
      // accepted connections below would otherwise be 2.
      for (int i = 0; i < 2; ++i) {
        auto response = co_await client->Get(url);
        EXPECT_TRUE(response);
        // Stands in for ASSERT: without it the next line would use a response that is not there.
        if (!response) co_return;
        std::string got;
        char part[4];
        while (got.size() < 10) {
          EXPECT_FALSE(response->body->Ended()) << got.size() << " bytes read";
          // Asks for no more than is left of the ten bytes, so with a 4-byte buffer the requests
          // are at most 4, 4 and 2. Asking beyond the last byte would let the reader meet the end
          // by itself and hide what is tested here.
          const std::size_t want = std::min<std::size_t>(sizeof part, 10 - got.size());
          auto n = co_await response->body->Read(boost::asio::buffer(part, want));
          EXPECT_TRUE(n && *n > 0);
          if (!n || *n == 0) co_return;
          got.append(part, *n);
        }
        EXPECT_EQ(got, "0123456789");
        // With a declared length the tenth byte is known to be the last. A chunked body still has
        // its closing zero-size chunk to come, so either answer is accepted there.
        if (declared) {
          EXPECT_TRUE(response->body->Ended());
        }
        // When the end is not yet known, one more read must give 0. That read consumes the rest of
        // the framing, without which the connection could not serve the next round.
        if (!response->body->Ended()) {
          auto end = co_await response->body->Read(boost::asio::buffer(part));
          EXPECT_TRUE(end && *end == 0);
        }
        response->body->Close();
      }
    }());
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(TransportPoolTest, CloseIdleConnections) {
  TestServer server(echoTarget);
  auto client = NewClient();
  ASSERT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
  // A finished request leaves its connection idle in the pool, so this confirms there is something
  // for CloseIdleConnections to drop.
  EXPECT_EQ(client->transport()->IdleConnectionCount(), 1u);
  client->CloseIdleConnections();
  EXPECT_EQ(client->transport()->IdleConnectionCount(), 0u);
  ASSERT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
  // The second request had to dial again, which shows that the idle connection was really given up
  // and not just left out of the count.
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(TransportPoolTest, ConnectionCloseOnEitherSideIsHonoured) {
  TestServer server([](const test_support::ReceivedRequest& r) {
    Reply reply;
    // Only the first target makes the server ask for the close; for the second request the wish
    // comes from the client's own header.
    reply.close = r.target == "/server-closes";
    return reply;
  });
  auto client = NewClient();
  ASSERT_FALSE(FetchUrl(*client, "GET", server.Url("/server-closes")).error);
  auto request = MakeRequest("GET", server.Url("/client-closes"));
  request.header->Set("Connection", "close");
  ASSERT_FALSE(Fetch(*client, request).error);
  ASSERT_FALSE(FetchUrl(*client, "GET", server.Url("/")).error);
  // The first connection ends by the server's wish and the second by the client's, so the third
  // request has to dial as well.
  EXPECT_EQ(server.Accepted(), 3);
}

TEST(TransportRetryTest, StaleConnectionsAreReplacedWhenTheRequestCanGoAgain) {
  // The server drops each connection when its second request arrives, as if
  // it had closed it while idle.
  auto dropSecond = [](const test_support::ReceivedRequest& r) {
    Reply reply;
    // Requests are counted from 1 on each connection. The warm-up is number 1 and is answered, the
    // request under test is number 2 and is dropped, and a retry on a new connection is number 1
    // again.
    reply.dropWithoutReply = r.indexOnConnection == 2;
    reply.body = r.body.empty() ? "ok" : "got " + r.body;
    return reply;
  };
  // The last two kinds of row set method against body: the same self-replaying reader is sent
  // again under PUT but not under POST. Being able to repeat the bytes is therefore not enough;
  // repeating the request must also do no harm.
  const struct {
    const char* name;
    std::string method;
    // Builds the request inside the loop, because the URL depends on a server started for that
    // case and a body is used up by sending it.
    std::function<Request(const std::string&)> make;
    bool ok;
  } cases[] = {
      {"GET", "GET", [](const std::string& u) { return MakeRequest("GET", u); }, true},
      {"POST without body", "POST", [](const std::string& u) { return MakeRequest("POST", u); }, true},
      {"POST with a body it can produce again", "POST",
       [](const std::string& u) { return MakeRequest("POST", u, NewStringBody("data")); }, true},
      {"POST with a body read once", "POST",
       [](const std::string& u) { return MakeRequest("POST", u, testing::PatternBody(10)); }, false},
      {"PUT with a body that can replay itself", "PUT",
       [](const std::string& u) { return MakeRequest("PUT", u, std::make_shared<replayableText>("data")); }, true},
      // Sending it twice could do twice what it asks.
      {"POST with a body that can replay itself", "POST",
       [](const std::string& u) { return MakeRequest("POST", u, std::make_shared<replayableText>("data")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(dropSecond);
    auto client = NewClient();
    // Leaves one idle connection behind, so the request under test goes out on a reused connection
    // and meets the drop.
    ASSERT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
    const auto f = Fetch(*client, c.make(server.Url("/again")));
    if (c.ok) {
      EXPECT_FALSE(f.error) << f.error.Text();
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(server.Accepted(), 2);
    } else {
      // The method is written out as "Post" because the rows expected to fail are all POSTs; a
      // failing row with another method would need this text changed. The drop shows as EOF since
      // the server closes without sending a byte.
      EXPECT_EQ(f.error.Text(), "Post \"" + server.Url("/again") + "\": EOF");
      // Still 1: no second connection was opened, so the request was not quietly sent again before
      // the error came back.
      EXPECT_EQ(server.Accepted(), 1);
    }
  }
}

TEST(TransportRetryTest, IdleConnectionClosedByTheServerIsNotUsed) {
  TestServer server([](const auto&) {
    Reply reply;
    reply.dropAfter = true;  // closes without "Connection: close"
    return reply;
  });
  auto client = NewClient();
  ASSERT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
  // The POST body cannot be sent twice, so it must not meet the dead one.
  for (int i = 0; i < 500 && server.Closed() < 1; ++i) std::this_thread::sleep_for(10ms);
  // The wait above lasts at most 500 times 10 ms, about 5 seconds. Without the check a slow server
  // would let the POST race with the close, and a failure would say nothing about the pool.
  ASSERT_EQ(server.Closed(), 1);
  const auto f = Fetch(*client, MakeRequest("POST", server.Url(), testing::PatternBody(10)));
  EXPECT_FALSE(f.error) << f.error.Text();
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(TransportCompressionTest, GzipAskedForOnlyOnTheCallersBehalf) {
  const std::string text(5000, 'z');
  TestServer server([&](const test_support::ReceivedRequest& r) {
    Reply reply;
    reply.body = text;
    reply.gzip = true;
    // Reports back what arrived on the wire, with "-" for a request that had no Accept-Encoding
    // field at all.
    reply.fields.emplace_back("X-Seen-Accept-Encoding", r.Has("Accept-Encoding") ? r.Field("Accept-Encoding") : "-");
    return reply;
  });
  // `seen` is the Accept-Encoding the server received and `inflated` whether the client unpacked
  // the answer. The first two rows look the same on the wire and differ only in who asked for
  // gzip: a caller who asked gets the packed bytes.
  const struct {
    const char* name;
    std::string method;
    std::string acceptEncoding;
    std::string range;
    std::string seen;
    bool inflated;
  } cases[] = {
      {"plain GET", "GET", "", "", "gzip", true},
      {"caller's own Accept-Encoding", "GET", "gzip", "", "gzip", false},
      {"caller's identity", "GET", "identity", "", "identity", false},
      {"Range", "GET", "", "bytes=0-10", "-", false},
      {"HEAD", "HEAD", "", "", "-", false},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest(c.method, server.Url());
    if (!c.acceptEncoding.empty()) request.header->Set("Accept-Encoding", c.acceptEncoding);
    if (!c.range.empty()) request.header->Set("Range", c.range);
    // A copy of the fields themselves. The request reaches its header through a pointer, so
    // keeping the pointer would compare the map with itself.
    const auto callerFields = *request.header;
    const auto f = Fetch(*client, request);
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.header->Get("X-Seen-Accept-Encoding"), c.seen);
    // Whatever goes on the wire, the caller's map stays as it was.
    EXPECT_EQ(*request.header, callerFields);
    EXPECT_EQ(f.uncompressed, c.inflated);
    if (c.inflated) {
      EXPECT_EQ(f.body, text);
      EXPECT_FALSE(f.header->Has("Content-Encoding"));
      EXPECT_FALSE(f.header->Has("Content-Length"));
      // The length on the wire was that of the packed bytes. It does not describe the 5000
      // inflated ones, so it is reported as unknown and its field is removed.
      EXPECT_EQ(f.contentLength, -1);
    } else if (c.method != "HEAD") {
      EXPECT_EQ(f.body, test_support::Gzip(text));
      EXPECT_EQ(f.header->Get("Content-Encoding"), "gzip");
      EXPECT_EQ(f.contentLength, static_cast<std::int64_t>(f.body.size()));
    }
  }
  // The five cases share one client, and each leaves its connection fit for the next, including
  // the packed bodies and the HEAD answer without a body.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(TransportCompressionTest, BrokenGzipFailsTheBodyRead) {
  const std::string packed = test_support::Gzip(std::string(3000, 'q'));
  TestServer server([&](const test_support::ReceivedRequest& r) {
    Reply reply;
    // The field is set by hand and `gzip` is left off, so the body goes out exactly as given while
    // claiming to be gzip.
    reply.fields.emplace_back("Content-Encoding", "gzip");
    // Half of a good stream starts correctly and then stops, which must be told apart from data
    // that is wrong from its first byte.
    reply.body = r.target == "/cut" ? packed.substr(0, packed.size() / 2) : "not gzip at all";
    return reply;
  });
  auto client = NewClient();
  const auto cut = FetchUrl(*client, "GET", server.Url("/cut"));
  EXPECT_TRUE(cut.headArrived);
  // The error comes from reading the body after a good head, so it lacks the `Get "url": ` prefix
  // that failed requests carry.
  EXPECT_EQ(cut.error.Text(), "unexpected EOF");
  const auto corrupt = FetchUrl(*client, "GET", server.Url("/corrupt"));
  EXPECT_TRUE(corrupt.headArrived);
  // Searching with rfind from position 0 makes this a test for the prefix; the detail after "gzip:
  // " is left open.
  EXPECT_EQ(corrupt.error.Text().rfind("gzip: ", 0), 0u) << corrupt.error.Text();
}

TEST(TransportFramingTest, RequestBodiesAsDeclared) {
  TestServer server([](const auto&) { return Reply{}; });
  auto client = NewClient();
  // A length of -1 means unknown, which leaves chunked framing as the way to mark the end. A
  // trailer needs it too, since trailer fields follow the last chunk.
  const struct {
    const char* name;
    std::int64_t length;
    bool trailer;
    bool chunked;
  } cases[] = {{"known length", 11, false, false}, {"unknown length", -1, false, true}, {"with trailer", -1, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest("PUT", server.Url("/up"));
    request.body = NewStringBody("hello world");
    request.contentLength = c.length;
    if (c.trailer) {
      request.trailer = std::make_shared<Header>();
      request.trailer->Set("X-Checksum", "abc");
    }
    ASSERT_FALSE(Fetch(*client, request).error);
    // Requests go out one at a time, so the last one recorded is the one just answered.
    const auto got = server.Received().back();
    EXPECT_EQ(got.body, "hello world");
    EXPECT_EQ(got.chunked, c.chunked);
    EXPECT_EQ(got.Field("Content-Length"), c.chunked ? "" : "11");
    EXPECT_EQ(got.Field("X-Checksum"), c.trailer ? "abc" : "");
  }
}

TEST(TransportFramingTest, BodyLengthMustMatchTheDeclaredOne) {
  TestServer server([](const auto&) { return Reply{}; });
  auto client = NewClient();
  // One body is shorter than declared and one longer. Both are POSTs of 5 bytes, and the message
  // names the real length even when only 3 were declared.
  const struct {
    std::int64_t declared;
    std::string body;
    std::string want;
  } cases[] = {
      {10, "12345", "http: ContentLength=10 with Body length 5"},
      {3, "12345", "http: ContentLength=3 with Body length 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto request = MakeRequest("POST", server.Url("/p"));
    request.body = NewStringBody(c.body);
    // Set after the body, so that the wrong figure is the one in force when the request is sent.
    request.contentLength = c.declared;
    EXPECT_EQ(Fetch(*client, request).error.Text(), "Post \"" + server.Url("/p") + "\": " + c.want);
  }
}

TEST(TransportHeadTest, WhatTheServerSees) {
  TestServer server([](const auto&) { return Reply{}; });
  auto client = NewClient();
  // The escapes must reach the server as written: decoding %2F would turn the single segment
  // "a%2Fb" into two and name another resource.
  auto request = MakeRequest("GET", server.Url("/a%2Fb/c?x=1&y=%20z"));
  // A Host among the ordinary fields is ignored in favour of the URL's own host and port;
  // `request.host` below is the way to change it.
  request.header->Set("Host", "ignored.example");
  // Add keeps both values where Set would replace the first, and they must arrive as two separate
  // fields.
  request.header->Add("X-Multi", "1");
  request.header->Add("X-Multi", "2");
  ASSERT_FALSE(Fetch(*client, request).error);
  auto got = server.Received().back();
  EXPECT_EQ(got.target, "/a%2Fb/c?x=1&y=%20z");
  EXPECT_EQ(got.Count("Host"), 1u);
  EXPECT_EQ(got.Field("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(got.Field("User-Agent"), "slp/1.0");
  EXPECT_EQ(got.Count("X-Multi"), 2u);

  request = MakeRequest("GET", server.Url("/"));
  // Changes the Host field alone. The connection still goes to the URL's address, which is why the
  // test server receives the request.
  request.host = "registry.example:8443";
  request.header->Set("User-Agent", "tool/3");
  ASSERT_FALSE(Fetch(*client, request).error);
  got = server.Received().back();
  EXPECT_EQ(got.Field("Host"), "registry.example:8443");
  EXPECT_EQ(got.Field("User-Agent"), "tool/3");
}

TEST(TransportHeadTest, ResponseShapes) {
  TestServer server([](const test_support::ReceivedRequest& r) {
    Reply reply;
    reply.body = "payload";
    // Two interim answers precede the real one. Both have to be skipped, since taking either for
    // the final head would give status 100 or 103 in place of 200.
    if (r.target == "/interim") reply.preamble = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n";
    if (r.target == "/chunked") reply.framing = Reply::Framing::Chunked;
    if (r.target == "/until-close") reply.framing = Reply::Framing::UntilClose;
    if (r.target == "/no-content") reply.status = 204;
    if (r.target == "/reason") reply.reason = "Fine Thanks";
    return reply;
  });
  auto client = NewClient();
  // `length` is what the response reports, not the size of what was read: -1 where the head cannot
  // tell, and 7 for HEAD, which announces the length but carries no body.
  const struct {
    std::string method;
    std::string path;
    int status;
    std::string statusText;
    std::string body;
    std::int64_t length;
  } cases[] = {
      {"GET", "/interim", 200, "200 OK", "payload", 7},
      {"GET", "/chunked", 200, "200 OK", "payload", -1},
      {"GET", "/until-close", 200, "200 OK", "payload", -1},
      {"GET", "/no-content", 204, "204 No Content", "", 0},
      {"HEAD", "/", 200, "200 OK", "", 7},
      {"GET", "/reason", 200, "200 Fine Thanks", "payload", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto request = MakeRequest(c.method, server.Url(c.path));
    auto response = runtime::RunSync(client->Do(request));
    ASSERT_TRUE(response) << response.Err().Text();
    EXPECT_EQ(response->statusCode, c.status);
    // The status text is built from the server's own reason, as "200 Fine Thanks" shows, and not
    // from a fixed table.
    EXPECT_EQ(response->status, c.statusText);
    EXPECT_EQ(response->contentLength, c.length);
    // A response without content still has a body object, so callers can read and close it without
    // asking first.
    ASSERT_NE(response->body, nullptr);
    auto body = runtime::RunSync(ReadAll(*response->body));
    response->body->Close();
    ASSERT_TRUE(body) << body.Err().Text();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(TransportHeadTest, HeadsLargerThanTenMebibytesFail) {
  TestServer server([](const test_support::ReceivedRequest& r) {
    Reply reply;
    // The limit is 10 << 20 = 10485760 bytes. The padding of /huge alone is one byte more, while
    // the 9 MiB of /large leave a full mebibyte for the rest of the head.
    reply.headPadding = r.target == "/huge" ? (10 << 20) + 1 : (9 << 20);
    return reply;
  });
  auto client = NewClient();
  EXPECT_FALSE(FetchUrl(*client, "GET", server.Url("/large")).error);
  EXPECT_EQ(FetchUrl(*client, "GET", server.Url("/huge")).error.Text(),
            "Get \"" + server.Url("/huge") + "\": net/http: server response headers exceeded 10485760 bytes; aborted");
}

TEST(TransportDialTest, FailuresSayWhereAndWhy) {
  TestServer server([](const auto&) { return Reply{}; });
  const std::string url = server.Url("/registry/status");
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  TransportOptions negative;
  // A negative limit has run out before the dial begins, so the timeout is certain and does not
  // depend on speed. The server's count of 0 confirms that no connection was made.
  negative.dialTimeout = -1ns;
  auto f = FetchUrl(*NewClient(negative), "GET", url);
  EXPECT_EQ(f.error.Text(), "Get \"" + url + "\": dial tcp " + addr + ": i/o timeout");
  EXPECT_EQ(server.Accepted(), 0);

  f = FetchUrl(*NewClient(), "GET", "http://127.0.0.1:1/registry/status");
  EXPECT_EQ(f.error.Text(),
            "Get \"http://127.0.0.1:1/registry/status\": dial tcp 127.0.0.1:1: connect: connection refused");

  // The scheme is refused before any dialing, hence no "dial tcp" in the text.
  f = FetchUrl(*NewClient(), "POST", "ftp://127.0.0.1/");
  EXPECT_EQ(f.error.Text(), "Post \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");

  // Ports beyond 16 bits once wrapped to another port or ended the process.
  for (const std::string port : {"99999", "123456789012345678901234567890"}) {
    SCOPED_TRACE(port);
    // 99999 is one case that fits an int but not a port; cut to 16 bits it would become 99999 -
    // 65536 = 34463. The other is too long even for 64 bits.
    const std::string bad = "http://127.0.0.1:" + port + "/registry/status";
    EXPECT_EQ(FetchUrl(*NewClient(), "GET", bad).error.Text(),
              "Get \"" + bad + "\": dial tcp: address " + port + ": invalid port");
  }
}

// Dials `url` on a strand of its own.
errors::Result<std::shared_ptr<Conn>> dialSync(const std::string& url, DialSettings settings) {
  return runtime::RunSync([&]() -> boost::asio::awaitable<errors::Result<std::shared_ptr<Conn>>> {
    auto strand = boost::asio::make_strand(runtime::IoContext());
    auto endpoint = EndpointOf(url::Parse(url).Value());
    if (!endpoint) co_return endpoint.Err();
    // The strand given to RunOn is also the one handed to Dial, so the dial's steps run one after
    // another and need no lock among themselves.
    co_return co_await runtime::RunOn(strand, Dial(strand, std::move(*endpoint), std::move(settings)));
  }());
}

// A resolver whose lookups of "stalled.test" hang until released; every
// other name is 127.0.0.1, or fails with "no such host" under ".invalid".
struct StallingResolver {
  StallingResolver() {
    // The lookup captures a shared_future and the shared counter by value, and nothing of `this`.
    // A lookup still running when this struct goes therefore touches no destroyed member.
    resolver = std::make_shared<Resolver>(
        [open = released.get_future().share(), calls = stalledCalls](const std::string& host)
            -> errors::Result<Addresses> {
          if (host.ends_with(".invalid")) return errors::New("no such host");
          if (host == "stalled.test") {
            // Counted before the wait, so a test can see that a lookup has started while it is
            // still blocked.
            ++*calls;
            open.wait();
          }
          return Addresses{boost::asio::ip::make_address("127.0.0.1")};
        });
  }
  // The stalled lookup ends with the test, whatever happened in it.
  ~StallingResolver() { Release(); }
  void Release() {
    // Release may be called by the test, by its guard and by the destructor. The exchange lets the
    // first call through alone, as a second set_value on a promise would throw.
    if (!done.exchange(true)) released.set_value();
  }
  DialSettings Settings(std::chrono::nanoseconds dialTimeout) const {
    DialSettings s;
    s.dialTimeout = dialTimeout;
    s.resolver = resolver;
    return s;
  }

  std::promise<void> released;
  std::atomic<bool> done{false};
  std::shared_ptr<std::atomic<int>> stalledCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Resolver> resolver;
};

TEST(TransportDialTest, StalledLookupHoldsOnlyItsOwnDials) {
  TestServer server([](const auto&) { return Reply{}; });
  const std::string port = ":" + std::to_string(server.Port());
  StallingResolver lookups;

  // Without a time limit the dial waits as long as the lookup takes.
  auto patient = std::async(std::launch::async, [&] {
    return dialSync("http://stalled.test" + port, lookups.Settings(0ns));
  });
  // Whatever fails below, `patient` must not wait for ever when it goes.
  struct ReleaseAtEnd {
    StallingResolver& stalling;
    // Locals are destroyed in reverse order, so this runs before `patient`, whose destructor waits
    // for its dial. The release in the destructor of `lookups` would come after that wait and
    // could never end it.
    ~ReleaseAtEnd() { stalling.Release(); }
  } releaseFirst{lookups};
  for (int i = 0; i < 500 && lookups.stalledCalls->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Makes sure the stalled lookup is under way before the next dial; otherwise that dial might
  // start the lookup itself and the check on sharing would prove nothing.
  ASSERT_EQ(lookups.stalledCalls->load(), 1);

  // The time limit ends the wait; the lookup itself runs on.
  auto timed = dialSync("http://stalled.test" + port, lookups.Settings(150ms));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.Err().Text(), "dial tcp: lookup stalled.test: i/o timeout");
  // The same host waited for the running lookup instead of starting one.
  EXPECT_EQ(lookups.stalledCalls->load(), 1);

  // Other hosts are not queued behind it.
  auto other = dialSync("http://other.test" + port, lookups.Settings(5s));
  EXPECT_TRUE(other) << other.Err().Text();
  auto missing = dialSync("http://nothing.invalid" + port, lookups.Settings(5s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Text(), "dial tcp: lookup nothing.invalid: no such host");

  // A wait of zero only asks for the state: the first dial is still pending, although others have
  // timed out, succeeded and failed in the meantime.
  EXPECT_EQ(patient.wait_for(0s), std::future_status::timeout);
  lookups.Release();
  auto late = patient.get();
  EXPECT_TRUE(late) << late.Err().Text();
  for (int i = 0; i < 500 && server.Accepted() < 2; ++i) std::this_thread::sleep_for(10ms);
  // The two are the dial to other.test and the released one. The loop above is needed because a
  // client's connect can finish before the server has accepted and counted it.
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(TransportDialTest, SystemLookupOfLocalhost) {
  auto addresses = SystemLookup("localhost");
  ASSERT_TRUE(addresses) << addresses.Err().Text();
  ASSERT_FALSE(addresses->empty());
  for (const auto& a : *addresses) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

TEST(TransportDialTest, TheOtherFamilyStepsIn) {
  TestServer server([](const auto&) { return Reply{}; });
  const auto port = server.Port();
  namespace ip = boost::asio::ip;
  const ip::tcp::endpoint v4(ip::make_address("127.0.0.1"), port);
  // The order of the endpoints matters: the IPv6 one comes first so that IPv4 has to step in. The
  // last row checks that a lone family connects with no other to fall back on.
  const struct {
    const char* name;
    std::vector<ip::tcp::endpoint> endpoints;
  } cases[] = {
      // Nothing listens on ::1 (or there is no ::1): IPv4 starts at once.
      {"first family refused", {ip::tcp::endpoint(ip::make_address("::1"), port), v4}},
      // A black hole never answers (or is unreachable): IPv4 joins after
      // the fallback delay and wins.
      {"first family silent", {ip::tcp::endpoint(ip::make_address("fd00:dead:beef::1"), port), v4}},
      {"only one family", {v4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = runtime::RunSync([&]() -> boost::asio::awaitable<errors::Result<ip::tcp::socket>> {
      auto strand = boost::asio::make_strand(runtime::IoContext());
      co_return co_await runtime::RunOn(strand, ConnectFirst(strand, c.endpoints, kNoDeadline));
    }());
    ASSERT_TRUE(socket) << socket.Err().Text();
    // Success alone would not show which attempt won; the peer's address proves that it was the
    // IPv4 one.
    EXPECT_EQ(socket->remote_endpoint(), v4);
  }
}

TEST(TransportDialTest, DialTimeLimitCoversSilentAddresses) {
  namespace ip = boost::asio::ip;
  // The address belongs to a block reserved for documentation, so no host should answer there and
  // the deadline has to end the attempt.
  const std::vector<ip::tcp::endpoint> blackHole{ip::tcp::endpoint(ip::make_address("192.0.2.1"), 81)};
  auto socket = runtime::RunSync([&]() -> boost::asio::awaitable<errors::Result<ip::tcp::socket>> {
    auto strand = boost::asio::make_strand(runtime::IoContext());
    co_return co_await runtime::RunOn(
        strand, ConnectFirst(strand, blackHole, std::chrono::steady_clock::now() + 200ms));
  }());
  ASSERT_FALSE(socket);
  // Where the address is unreachable at once, the cause says so instead.
  const std::string text = socket.Err().Text();
  EXPECT_TRUE(text == "dial tcp 192.0.2.1:81: i/o timeout" ||
              text.rfind("dial tcp 192.0.2.1:81: connect: ", 0) == 0)
      << text;
}

// A server whose every byte the test decides: for each of `connections`
// connections in turn, it reads the first request head and hands the
// socket to `script`.
class scriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  // Serves `connections` clients strictly one after another on its own thread. The listening
  // socket is ready before that thread starts, so a client may connect as soon as the constructor
  // returns and wait in the backlog.
  explicit scriptedServer(Script script, int connections = 1) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which,
    // and test runs do not clash over a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread captures `this`, so the object has to stay where it is until the destructor has
    // joined the thread.
    thread_ = std::thread([this, script = std::move(script), connections] {
      for (int i = 0; i < connections; ++i) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The head is read byte by byte so that reading stops right after the blank line. A larger
        // read could swallow the start of the body, and the scripts' byte counts would come out
        // short.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        script(fd);
        ::close(fd);
      }
    });
  }
  // The order matters. Shutdown wakes a thread blocked in accept, join then waits for a running
  // script to finish, and the descriptor is closed last, so that its number cannot be reused while
  // the thread still needs it.
  ~scriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }

  // Reads what arrives until `want` bytes came, the peer closes, or it stays
  // silent for `quiet`.
  static std::size_t read(int fd, std::size_t want, std::chrono::milliseconds quiet) {
    std::size_t got = 0;
    char buf[16384];
    while (got < want) {
      pollfd p{fd, POLLIN, 0};
      // A result of 0 is silence and a negative one an error; both end the reading. The limit
      // starts afresh with every read, so a slow but steady sender can take longer than `quiet` in
      // total.
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      // Never takes more than is still wanted, so the result cannot exceed `want`.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  static void write(int fd, const std::string& text) {
    // Expects the whole text to go in one write, which suits the short answers sent here; a
    // partial write fails the test and is not continued.
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TransportRetryTest, BytesNobodyAskedForRetireAnIdleConnection) {
  // The first connection answers, then sends an answer to nothing while it
  // sits idle, and stays open; the second answers the next request.
  std::atomic<int> connection = 0;
  // Both atomics are written by the server's thread. They are declared before the server so that
  // they outlive it, as its destructor is what joins that thread.
  std::atomic<bool> straySent = false;
  scriptedServer server(
      [&](int fd) {
        if (connection++ == 0) {
          scriptedServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
          // Sends the stray answer well apart from the first, so that it arrives on an idle
          // connection and not together with the body still being read.
          std::this_thread::sleep_for(100ms);
          scriptedServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
          straySent = true;
          scriptedServer::read(fd, 1 << 20, 3000ms);  // until the client lets go
          return;
        }
        scriptedServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
      },
      2);
  auto client = NewClient();
  const auto first = FetchUrl(*client, "GET", server.Url());
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_EQ(first.body, "first");
  for (int i = 0; i < 500 && !straySent; ++i) std::this_thread::sleep_for(10ms);
  // The flag says that the bytes were written, not that they have reached the client; this pause
  // gives them time to arrive.
  std::this_thread::sleep_for(50ms);
  const auto second = FetchUrl(*client, "GET", server.Url());
  ASSERT_FALSE(second.error) << second.error.Text();
  // Taking the old connection would give "stray" here, an answer to a question never asked.
  EXPECT_EQ(second.body, "second");
  EXPECT_EQ(connection.load(), 2);
}

// A PUT of `size` pattern bytes of declared length to a server that
// `script` plays; the server has finished when this returns.
Fetched putThrough(const scriptedServer::Script& script, std::size_t size, bool expectContinue) {
  // Declared before the client and so destroyed after it. Its destructor joins the script's
  // thread, which is why callers may read what the script recorded once this function has
  // returned.
  scriptedServer server(script);
  auto client = NewClient();
  Request request = MakeRequest("PUT", server.Url(), testing::PatternBody(size));
  // A declared length keeps the body free of chunk framing, so the bytes a script counts are
  // exactly body bytes.
  request.contentLength = static_cast<std::int64_t>(size);
  if (expectContinue) request.header->Set("Expect", "100-continue");
  return Fetch(*client, std::move(request));
}

TEST(TransportContinueTest, BodyWaitsForTheServersWord) {
  constexpr std::size_t kSize = 300000;
  // The 6 is the number of digits in "300000", the count sent back as the body. A count with fewer
  // digits would leave the answer short and fail the fetch.
  const std::string counted = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
  std::atomic<std::size_t> bodyBytes = 0;
  const struct {
    const char* name;
    scriptedServer::Script script;
    int status;
    std::size_t bodySent;
  } cases[] = {
      {"a final answer first: the body stays unsent",
       [&](int fd) {
         scriptedServer::write(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
         // Reads on after the refusal to catch a body sent regardless. It ends when the client
         // closes or after 1.5 seconds of silence, and has to have counted 0.
         bodyBytes = scriptedServer::read(fd, kSize, 1500ms);
       },
       401, 0},
      {"100 Continue: the body follows",
       [&](int fd) {
         scriptedServer::write(fd, "HTTP/1.1 100 Continue\r\n\r\n");
         bodyBytes = scriptedServer::read(fd, kSize, 5000ms);
         scriptedServer::write(fd, counted + std::to_string(bodyBytes.load()));
       },
       200, kSize},
      {"silence: the body goes anyway",
       [&](int fd) {
         // No word is sent first, so these 5 seconds have to cover the client's own wait before it
         // gives up on an answer and sends the body.
         bodyBytes = scriptedServer::read(fd, kSize, 5000ms);
         scriptedServer::write(fd, counted + std::to_string(bodyBytes.load()));
       },
       200, kSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that a script that never got as far as storing a count cannot pass
    // with the one before.
    bodyBytes = 0;
    const Fetched f = putThrough(c.script, kSize, true);
    EXPECT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(bodyBytes.load(), c.bodySent);
    if (c.status == 200) {
      EXPECT_EQ(f.body, std::to_string(kSize));
    }
  }
}

TEST(TransportEarlyAnswerTest, ARefusalStopsTheBodyAndOtherAnswersLetItGoOn) {
  // More than the socket buffers hold, so a server that stops reading
  // would hold a body write that does not stop.
  constexpr std::size_t kSize = 64 << 20;
  std::atomic<std::size_t> bodyBytes = 0;
  const struct {
    const char* name;
    scriptedServer::Script script;
    int status;
    std::string body;
    bool wholeBody;
  } cases[] = {
      {"a refusal before reading: the rest of the body stays unsent",
       [&](int fd) {
         scriptedServer::write(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
         // Without reading, the buffers fill and the client's write stalls. The pause gives it
         // time to notice the answer while it is stuck in that write.
         std::this_thread::sleep_for(300ms);
         bodyBytes = scriptedServer::read(fd, kSize, 1500ms);
       },
       401, "nope", false},
      {"a success before reading: the body goes on",
       [&](int fd) {
         scriptedServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
         // The same stall, but after a success the client must keep the rest of the body going
         // once reading starts, although it already has a complete answer.
         std::this_thread::sleep_for(300ms);
         bodyBytes = scriptedServer::read(fd, kSize, 5000ms);
       },
       200, "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bodyBytes = 0;
    const Fetched f = putThrough(c.script, kSize, false);
    EXPECT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    if (c.wholeBody) {
      EXPECT_EQ(bodyBytes.load(), kSize);
    } else {
      // Less than the whole and not zero, because what had gone into the socket buffers before the
      // refusal was noticed still arrives.
      EXPECT_LT(bodyBytes.load(), kSize);
    }
  }
}

}  // namespace
}  // namespace platform::http
