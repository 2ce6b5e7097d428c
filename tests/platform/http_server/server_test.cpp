// The local server over raw sockets: framing, persistence and refusals,
// checked byte for byte.
#include "platform/http_server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/http/body_reader.hpp"
#include "platform/runtime/runtime.hpp"
#include "server_fixture.hpp"

namespace platform::http_server::testing {
namespace {

namespace asio = boost::asio;

// Expected heads below are joined from this line. The server adds it itself when a handler names
// no type and the body looks like plain text. It follows the length or coding line in handled
// answers but comes first in the server's own refusals, so its place in each expected string
// matters.
constexpr std::string_view kText = "Content-Type: text/plain; charset=utf-8\r\n";

// Writes the pieces named by the request path, "/w/1000/1500": one Write
// of 1000 bytes of "a", one of 1500 of "b", and so on.
Handler piecesHandler() {
  // The lambda captures nothing, so the coroutine it starts depends only on its two reference
  // parameters, not on a closure that could be gone when it resumes.
  return [](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    std::string_view path = r.url.encoded_path();
    // Drops the leading "/w/". The min matters for "/w", which has only two characters: removing
    // three would be undefined, while removing two leaves an empty path and a handler that writes
    // nothing.
    path.remove_prefix(std::min<std::size_t>(path.size(), 3));
    char fill = 'a';
    while (!path.empty()) {
      // For "1000/1500" the first turn finds the slash at 4, takes n = 1000 and keeps "1500". The
      // second finds none, so substr takes the rest and the path becomes empty, which ends the
      // loop. Anything that is not a number makes stoul throw.
      const std::size_t slash = path.find('/');
      const std::size_t n = std::stoul(std::string(path.substr(0, slash)));
      path = slash == std::string_view::npos ? "" : path.substr(slash + 1);
      // The letter advances even when n is 0, so "/w/3000/0/7" writes "a"s, an empty piece, then
      // "c"s. The named string also stays alive in the coroutine frame while Write is suspended.
      const std::string piece(n, fill++);
      auto written = co_await Write(w, piece);
      EXPECT_TRUE(written) << written.Err().Text();
    }
  };
}

TEST_F(HttpServerTest, PersistentConnectionServesRequestsInTurn) {
  std::mutex mu;
  std::set<std::string> peers;
  std::atomic<int> served = 0;
  Serve([&](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    {
      // The inner braces release the lock before the co_await. A std::mutex must be unlocked by
      // the thread that locked it, and holding it over a suspension would also block other
      // handlers.
      std::lock_guard lock(mu);
      peers.insert(r.remoteAddr);
      ++served;
    }
    // Echoing the request target lets the client tell which request an answer belongs to.
    co_await Put(w, std::string(r.url.buffer()));
  });
  auto client = Connect();
  client->Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + std::string(kText) + "Date: X\r\n\r\n/one");
  client->Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + std::string(kText) + "Date: X\r\n\r\n/two");
  // Two requests sent at once are answered in order.
  client->Send("GET /3 HTTP/1.1\r\nHost: x\r\n\r\nGET /4 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Matching from the blank line ties the path to the start of the body, so a mix-up of the two
  // answers fails here.
  EXPECT_NE(client->ReadResponse().find("\r\n\r\n/3"), std::string::npos);
  EXPECT_NE(client->ReadResponse().find("\r\n\r\n/4"), std::string::npos);
  client.reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(served, 4);
  // Equal addresses collapse in the set, so a second client connection with another address would
  // make the size 2.
  EXPECT_EQ(peers.size(), 1u) << "one connection for all four requests";
}

// A client that sends many requests before it reads any fills the socket
// with their answers: each must still arrive whole, once and in order.
// Small answers go out when the handler returns, large ones while it writes.
TEST_F(HttpServerTest, AnswersToAClientThatReadsLateArriveWhole) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    const std::string_view path = r.url.encoded_path();
    // For "/2000/17" the second slash is at 5, so substr(1, 4) gives "2000", the body size.
    const std::size_t size = std::stoul(std::string(path.substr(1, path.find('/', 1) - 1)));
    std::string body(size, '.');
    // Overwrites the first bytes with the path, giving "/2000/17......". The size must be at least
    // the path's length, or replace would lengthen the body beyond the declared length.
    body.replace(0, path.size(), path);
    // Declaring the length keeps even the 100000-byte answer free of chunk lines, so the client
    // can compare the body's size and first bytes directly.
    w.header().Set("Content-Length", std::to_string(size));
    co_await Put(w, body);
  });
  struct Case {
    std::size_t size;
    int requests;
  };
  // 2000 stays below the 2048 bytes the server holds, so those answers leave when the handler
  // returns; 100000 does not. The counts make about 16 MB and 20 MB of bodies, meant to be more
  // than the sockets can buffer.
  for (const Case c : {Case{2000, 8000}, Case{100000, 200}}) {
    SCOPED_TRACE(c.size);
    std::string requests;
    for (int i = 0; i < c.requests; ++i)
      requests += "GET /" + std::to_string(c.size) + "/" + std::to_string(i) +
                  " HTTP/1.1\r\nHost: x\r\n\r\n";
    auto client = Connect();
    // Sent from a thread of its own: the server stops reading while its
    // answers wait for room.
    std::jthread sender([&] { EXPECT_TRUE(client->Send(requests)); });
    // A failed check returns while the sender waits on a server that waits
    // for reads: ending the sending side first lets the join finish.
    struct stopSending {
      // Locals are destroyed in reverse order, so this guard, declared after the jthread, runs
      // before the thread's joining destructor. Declaring it earlier would bring back the wait it
      // is there to end.
      RawClient& client;
      ~stopSending() { client.ShutdownSend(); }
    } stop{*client};
    // Gives the answers time to pile up unread. Without the pause the reads could keep up with the
    // server, and the full-socket path might not be exercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < c.requests; ++i) {
      const std::string response = client->ReadResponse();
      // ASSERT rather than EXPECT: once one answer is misframed, the reads after it start at the
      // wrong byte and would only add thousands of misleading failures.
      ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << i;
      const std::size_t body = response.find("\r\n\r\n") + 4;
      // The final "." is the first padding byte and closes the number. Without it the answer to
      // "/2000/12" would also pass as the answer to "/2000/1".
      const std::string path = "/" + std::to_string(c.size) + "/" + std::to_string(i) + ".";
      ASSERT_EQ(response.size() - body, c.size) << i;
      ASSERT_EQ(response.compare(body, path.size(), path), 0) << i;
    }
  }
}

// Connections opened together (a tool starting many downloads at once) are
// taken in batches; each is served, whichever batch took it.
TEST_F(HttpServerTest, ConnectionsOpenedTogetherAreEachServed) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    co_await Put(w, std::string(r.url.buffer()));
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  // All 150 are opened before the first request is sent, and all requests are sent before the
  // first answer is read, so the connections overlap instead of being served one by one.
  for (int i = 0; i < 150; ++i) clients.push_back(Connect());
  for (std::size_t i = 0; i < clients.size(); ++i)
    clients[i]->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string response = clients[i]->ReadResponse();
    // Including the blank line and slash makes the match exact: a bare "5" would also accept the
    // answer meant for "/15".
    EXPECT_TRUE(response.ends_with("\r\n\r\n/" + std::to_string(i))) << response;
  }
}

// Connections that come one at a time (a tool's, one after another) go to
// every I/O thread in turn, each served whole by its thread.
TEST_F(HttpServerTest, ConnectionsOneAfterAnotherGoToEveryIoThread) {
  // With a single thread the final count would be met by any way of handing out connections, so
  // the test would prove nothing.
  if (runtime::ThreadCount() < 2) GTEST_SKIP() << "one I/O thread";
  std::mutex mu;
  std::set<const asio::io_context*> threads;
  Serve([&](ResponseWriter& w, ServerRequest&) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      // The address of the context running the handler identifies the I/O thread; the last check
      // relies on there being one context for each thread.
      threads.insert(&runtime::CurrentIoContext());
    }
    co_await Put(w, "ok");
  });
  // Two full rounds: with 4 threads, 8 connections. Each client goes out of scope before the next
  // connects, so the connections arrive singly and not as a batch.
  for (std::size_t i = 0; i < 2 * runtime::ThreadCount(); ++i) {
    auto client = Connect();
    client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client->ReadResponse().ends_with("\r\n\r\nok"));
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), runtime::ThreadCount());
}

TEST_F(HttpServerTest, Http10Framing) {
  Serve(piecesHandler());
  const std::string a5(5, 'a');
  const std::string a3000(3000, 'a');
  // Without keep-alive the connection ends after the answer; with it, a
  // known length keeps it open; an unknown length over 2048 bytes can only
  // end with the connection.
  EXPECT_EQ(Exchange("GET /w/5 HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n" + std::string(kText) + "Date: X\r\n\r\n" + a5);
  // 3000 bytes are past what the server holds, and HTTP/1.0 has no chunked coding, so the head
  // carries neither a length nor the keep-alive the client asked for. The close marks the end of
  // the body.
  EXPECT_EQ(Exchange("GET /w/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
            "HTTP/1.0 200 OK\r\n" + std::string(kText) + "Date: X\r\n\r\n" + a3000);

  auto client = Connect();
  client->Send("GET /w/5 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // In HTTP/1.0 closing is the default, so an answer that keeps the connection open has to say so
  // in its head.
  EXPECT_EQ(MaskDate(client->ReadResponse()), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n" +
                                                  std::string(kText) +
                                                  "Date: X\r\nConnection: keep-alive\r\n\r\n" + a5);
  // Sent on the connection that was just kept open, but without keep-alive: persistence is decided
  // for each request, and this one must end in end-of-file.
  client->Send("GET /w/1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadToEof()),
            "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n" + std::string(kText) + "Date: X\r\n\r\na");
}

TEST_F(HttpServerTest, UnknownLengthIsHeldUpTo2048BytesThenChunked) {
  Serve(piecesHandler());
  // Start of an answer whose length was unknown when the head left: the coding line stands where
  // the length line would be.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + std::string(kText) + "Date: X\r\n\r\n";
  // Start of an answer that was still held whole when the handler returned, so the server could
  // count it and state the length.
  const auto length = [](std::size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n";
  };
  const struct {
    std::string path;
    // Chunk sizes are hexadecimal: 801 is 2049, 9c4 is 1000 + 1500 = 2500, bb8 is 3000 and a is
    // 10. Exactly 2048 bytes still get a Content-Length; one more switches to chunks. The empty
    // Write in "/w/3000/0/7" leaves no trace, as a chunk of size 0 would end the body early. With
    // no bytes at all, "/w" has no Content-Type either.
    std::string expected;
  } cases[] = {
      {"/w", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n"},
      {"/w/2048", length(2048) + std::string(kText) + "Date: X\r\n\r\n" + std::string(2048, 'a')},
      {"/w/1024/1024",
       length(2048) + std::string(kText) + "Date: X\r\n\r\n" + std::string(1024, 'a') + std::string(1024, 'b')},
      {"/w/2049", head + "801\r\n" + std::string(2049, 'a') + "\r\n0\r\n\r\n"},
      // The held bytes and the Write that overflows them make one chunk;
      // every later Write is a chunk of its own.
      {"/w/2048/1", head + "801\r\n" + std::string(2048, 'a') + "b\r\n0\r\n\r\n"},
      {"/w/1000/1500/10", head + "9c4\r\n" + std::string(1000, 'a') + std::string(1500, 'b') +
                              "\r\na\r\n" + std::string(10, 'c') + "\r\n0\r\n\r\n"},
      {"/w/3000/0/7", head + "bb8\r\n" + std::string(3000, 'a') + "\r\n7\r\n" + std::string(7, 'c') +
                          "\r\n0\r\n\r\n"},
  };
  // All cases share one connection, so a wrong length or a missing last chunk also spoils the
  // answer after it.
  auto client = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    client->Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(MaskDate(client->ReadResponse()), c.expected);
  }
}

TEST_F(HttpServerTest, DeclaredContentLengthIsHonouredAndNeverExceeded) {
  Notes errors;
  Serve([&](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    // The two lengths take the two ways out: 10 bytes fit in the held buffer, while 3000 exceed it
    // and reach the wire while the handler is still writing.
    w.header().Set("Content-Length", r.url.encoded_path() == "/big" ? "3000" : "10");
    if (r.url.encoded_path() == "/big") {
      // 2999 + 1 fills the declared 3000 exactly, as 4 + 6 fills the 10 below, so the extra byte
      // after the branch is the first one over the limit.
      co_await Put(w, std::string(2999, 'x'));
      co_await Put(w, "y");
    } else {
      co_await Put(w, "abcd");
      co_await Put(w, "efghij");
    }
    auto extra = co_await Write(w, "!");
    // Noted instead of checked on the spot, so the test can compare the outcome of all the
    // requests at the end; a Write that got through would show up as "accepted".
    errors.Add(extra ? "accepted" : extra.Err().Text());
  });
  auto client = Connect();
  client->Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + std::string(kText) + "Date: X\r\n\r\nabcdefghij");
  client->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n" +
                                                  std::string(kText) + "Date: X\r\n\r\n" +
                                                  std::string(2999, 'x') + "y");
  // Nothing of the refused bytes reached the wire: the next answer follows.
  client->Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first 17 characters are exactly the status line with its line break. A leaked "!" would
  // stand in front of it and shift the match.
  EXPECT_EQ(MaskDate(client->ReadResponse()).substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // One refusal for each of the three requests: small, big and small again.
  EXPECT_EQ(errors.Get(), std::vector<std::string>(3, "http: wrote more than the declared Content-Length"));
}

TEST_F(HttpServerTest, ShortDeclaredBodyEndsTheConnection) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    // Promises 5000 bytes while the handler delivers 4 or 3000. The connection cannot be used
    // again, since the client would take the next answer's bytes for the missing rest of this one.
    w.header().Set("Content-Length", "5000");
    co_await Put(w, std::string(r.url.encoded_path() == "/long" ? 3000 : 4, 'x'));
  });
  // All 4 bytes are still held when the handler returns, so the server can see the shortfall in
  // time to put "Connection: close" in the head.
  EXPECT_EQ(Exchange("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n" + std::string(kText) +
                "Date: X\r\nConnection: close\r\n\r\nxxxx");
  // Past the held bytes the head went out before the handler ended.
  EXPECT_EQ(Exchange("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n" + std::string(kText) + "Date: X\r\n\r\n" +
                std::string(3000, 'x'));
}

TEST_F(HttpServerTest, AbortNeverCompletesTheFraming) {
  Notes afterAbort;
  Serve([&](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    const std::string_view path = r.url.encoded_path();
    if (path == "/declared") w.header().Set("Content-Length", "100");
    // Sets up three states for the Abort: "/long" has already sent its head and a chunk, "/held"
    // has everything in the buffer with no length declared, and "/declared" has 50 of its 100
    // bytes.
    co_await Put(w, std::string(path == "/long" ? 3000 : 50, 'x'));
    w.Abort();
    // After an Abort the writer takes no more bytes; the Write reports an error instead of sending
    // "late".
    auto more = co_await Write(w, "late");
    afterAbort.Add(more ? "accepted" : more.Err().Text());
  });
  const std::string text(kText);
  const struct {
    std::string path;
    // Every expected answer must look cut off to the client. The chunked ones (bb8 is 3000, 32 is
    // 50) lack the closing "0" chunk, and "/declared" stops 50 bytes short. "/held" would normally
    // fit a Content-Length of 50, but that would make it look complete, so it goes out chunked.
    std::string expected;
  } cases[] = {
      {"/long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + text + "Date: X\r\n\r\nbb8\r\n" +
                    std::string(3000, 'x') + "\r\n"},
      {"/held", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + text +
                    "Date: X\r\nConnection: close\r\n\r\n32\r\n" + std::string(50, 'x') + "\r\n"},
      {"/declared", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + text + "Date: X\r\nConnection: close\r\n\r\n" +
                        std::string(50, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case needs a connection of its own, because an aborted answer ends the one it was sent
    // on.
    EXPECT_EQ(Exchange("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"), c.expected);
  }
  EXPECT_EQ(afterAbort.Get(), std::vector<std::string>(3, "http: response aborted"));
}

TEST_F(HttpServerTest, HeaderBlockLimit) {
  std::atomic<int> served = 0;
  Serve([&](ResponseWriter&, ServerRequest&) -> asio::awaitable<void> {
    ++served;
    co_return;
  });
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  // Builds a header block of exactly total bytes, counting the closing blank line. The start is 32
  // bytes and the end 4, so a total of 100 gets 64 "a"s. A total below 36 would wrap around, as
  // the arithmetic is unsigned.
  const auto block = [&](std::size_t total) {
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  {
    auto client = Connect();
    // A block of exactly the limit is still accepted, which makes the limit inclusive.
    client->Send(block(kMaxHeaderBytes));
    EXPECT_EQ(MaskDate(client->ReadResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  }
  // One byte more is refused. The body repeats the status text, 35 characters, which is the
  // Content-Length expected here.
  EXPECT_EQ(Exchange(block(kMaxHeaderBytes + 1)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n" + std::string(kText) +
                "Content-Length: 35\r\nDate: X\r\nConnection: close\r\n\r\n"
                "431 Request Header Fields Too Large");
  // Only the block that fits reached the handler; the refusal is written by the server alone.
  EXPECT_EQ(served, 1);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  std::atomic<int> served = 0;
  Serve([&](ResponseWriter&, ServerRequest&) -> asio::awaitable<void> {
    ++served;
    co_return;
  });
  const struct {
    std::string request;
    // Broken syntax, conflicting lengths, a missing or repeated Host and unusable targets all give
    // 400. Requests that are well formed but ask for something unsupported get their own codes:
    // 501 for an unknown transfer coding, 417 for an unknown expectation, 505 for the version.
    std::string status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "400 Bad Request"},
      {"\x01\x02\x03\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET ftp://h/ HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nExpect: later\r\nContent-Length: 1\r\n\r\nx", "417 Expectation Failed"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 " + c.status);
    // After a refused request the server cannot rely on where the next one would begin, so each
    // refusal must announce the close. The line breaks on both sides make this match a whole
    // header line.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find(std::string(kText)), std::string::npos);
  }
  // Every refusal must come before the handler is called.
  EXPECT_EQ(served, 0);
}

TEST_F(HttpServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  std::atomic<int> served = 0;
  Serve([&](ResponseWriter& w, ServerRequest&) -> asio::awaitable<void> {
    ++served;
    co_await Put(w, "from the handler");
  });
  auto client = Connect();
  // The target "*" means the server as a whole and no resource, so there is nothing for a handler
  // to answer. Only OPTIONS may use it: the malformed cases above include "GET *" with a 400.
  client->Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: X\r\n\r\n");
  // With an ordinary path OPTIONS is a request like any other and does reach the handler, which is
  // the single call counted below.
  client->Send("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client->ReadResponse().find("from the handler"), std::string::npos);
  EXPECT_EQ(served, 1);
}

TEST_F(HttpServerTest, HeadOfTheResponse) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    const std::string_view path = r.url.encoded_path();
    if (path == "/date") w.header().Set("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
    // Framing and persistence belong to the server, so these headers are dropped from the answer
    // although the handler set them; only the Content-Length, which matches the body, survives.
    if (path == "/hop") {
      w.header().Set("Transfer-Encoding", "chunked");
      w.header().Set("Connection", "keep-alive, X-Other");
      w.header().Set("Keep-Alive", "timeout=5");
      w.header().Set("Trailer", "X-Sum");
      w.header().Set("Content-Length", "5");
    }
    // The exception to the rule above: "close" from a handler is honoured, and the server ends the
    // connection after the answer.
    if (path == "/close") w.header().Set("Connection", "close");
    if (path == "/multi") {
      w.header().Add("Set-Cookie", "a=1");
      w.header().Add("Set-Cookie", "b=2");
      // A line break inside a value would start a new header line. The carriage return and the
      // line feed each become a space, hence the two spaces in "one  Injected: yes".
      w.header().Set("X-Bad", "one\r\nInjected: yes");
    }
    if (path == "/404") co_await w.WriteHeader(404);
    if (path == "/499") co_await w.WriteHeader(499);
    // The first final status wins: the later 500 neither replaces the 201 nor causes a second
    // head.
    if (path == "/twice") {
      co_await w.WriteHeader(201);
      co_await w.WriteHeader(500);
    }
    // The headers are fixed at WriteHeader, even though the head itself is still held for its
    // Content-Length; whatever is set afterwards is left out.
    if (path == "/late") {
      co_await w.WriteHeader(202);
      w.header().Set("X-Late", "ignored");
    }
    co_await Put(w, "hello");
  });
  const std::string tail = std::string(kText) + "Date: X\r\n\r\nhello";
  const struct {
    std::string path;
    // Headers set by the handler precede those the server adds. "/date" has the handler's Date and
    // no second one, and 499, which has no standard reason phrase, gets "status code 499".
    std::string expected;
  } cases[] = {
      {"/404", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n" + tail},
      {"/499", "HTTP/1.1 499 status code 499\r\nContent-Length: 5\r\n" + tail},
      {"/twice", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n" + tail},
      {"/late", "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\n" + tail},
      {"/date", "HTTP/1.1 200 OK\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\nContent-Length: 5\r\n" +
                    std::string(kText) + "\r\nhello"},
      {"/hop", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + tail},
      {"/multi", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Bad: one  Injected: yes\r\n"
                 "Content-Length: 5\r\n" + tail},
  };
  auto client = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    client->Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client->ReadResponse();
    // The "/date" answer is compared unmasked, because masking would hide whether the handler's
    // own date was kept.
    EXPECT_EQ(c.path == "/date" ? answer : MaskDate(answer), c.expected);
  }
  // Kept out of the table because it ends the shared connection: it has to be the last request,
  // and reading to the end of file shows that the close really follows.
  client->Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(MaskDate(client->ReadToEof()), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(kText) +
                                               "Date: X\r\nConnection: close\r\n\r\nhello");
}

TEST_F(HttpServerTest, DateIsAnHttpDate) {
  Serve([](ResponseWriter&, ServerRequest&) -> asio::awaitable<void> { co_return; });
  auto client = Connect();
  client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = client->ReadResponse();
  // Checks the shape only: two-digit day and time fields, English names and the literal GMT. It
  // does not check that the weekday fits the date or that the time is current.
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  EXPECT_TRUE(std::regex_search(answer, date)) << answer;
}

TEST_F(HttpServerTest, ContentTypeIsSniffedOnlyWhenNoneIsSet) {
  using namespace std::string_literals;
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    const std::string_view path = r.url.encoded_path();
    std::string body;
    if (path == "/text") body = "proxy failed sending request";
    if (path == "/html") body = "<!DOCTYPE html><html></html>";
    // The s suffix makes a std::string with its full length. As a plain literal the text would be
    // cut at its first zero byte, and "/binary" would even become empty.
    if (path == "/png") body = "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s;
    if (path == "/binary") body = "\x00\x01\x02"s;
    // At 5006 bytes this passes the held limit, so the type must be chosen while the handler is
    // still writing and not after it returns.
    if (path == "/long-html") body = "<html>" + std::string(5000, ' ');
    // The bytes are those of the compression and say nothing about the content inside, so the
    // server must not guess a type from them.
    if (path == "/gzip") {
      w.header().Set("Content-Encoding", "gzip");
      body = "\x1F\x8B\x08\x00"s;
    }
    if (path == "/typed") {
      w.header().Set("Content-Type", "application/json");
      body = "{}";
    }
    co_await Put(w, body);
  });
  const struct {
    std::string path;
    std::string type;  // "" when the head must name none
  } cases[] = {
      {"/text", "text/plain; charset=utf-8"},
      {"/html", "text/html; charset=utf-8"},
      {"/png", "image/png"},
      {"/binary", "application/octet-stream"},
      {"/long-html", "text/html; charset=utf-8"},
      {"/gzip", ""},
      {"/typed", "application/json"},
      {"/empty", ""},
  };
  auto client = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    client->Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string head = client->ReadResponse();
    const std::size_t at = head.find("\r\nContent-Type: ");
    // "\r\nContent-Type: " is 16 characters, so the value starts at at + 16. The search for its
    // end starts at at + 2 to step over the line break that opens the match.
    const std::string type =
        at == std::string::npos ? "" : head.substr(at + 16, head.find("\r\n", at + 2) - at - 16);
    EXPECT_EQ(type, c.type);
    if (at != std::string::npos) {
      // The name found first begins at at + 2, so searching from at + 3 cannot find it again; a
      // hit would be a second Content-Type line.
      EXPECT_EQ(head.find("Content-Type", at + 3), std::string::npos);
    }
  }
}

TEST_F(HttpServerTest, InterimResponseThenFinal) {
  Serve([](ResponseWriter& w, ServerRequest&) -> asio::awaitable<void> {
    w.header().Set("Link", "</style.css>; rel=preload");
    // Codes no head can carry are refused and set nothing; an interim code
    // is only sent, never set.
    EXPECT_TRUE(w.SetStatus(103));
    // These calls return an error that tests true when the code was refused, so EXPECT_TRUE
    // expects a refusal here and EXPECT_FALSE, on the 103 below, expects success.
    EXPECT_TRUE(w.SetStatus(1000));
    EXPECT_TRUE(co_await w.WriteHeader(99));
    auto e = co_await w.WriteHeader(103);
    EXPECT_FALSE(e) << e.Text();
    // The interim and the final head are built from the same header set, so Link has to be removed
    // or the 200 would repeat it.
    w.header().Del("Link");
    co_await Put(w, "done");
  });
  // The interim head carries the handler's Link but no Date, length or type. The final status is
  // still 200, which shows that none of 99, 103 and 1000 was kept as the status.
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n" + std::string(kText) +
                "Date: X\r\nConnection: close\r\n\r\ndone");
}

TEST_F(HttpServerTest, AnswersWithoutBody) {
  Notes refusals;
  Serve([&](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    const std::string_view path = r.url.encoded_path();
    if (path == "/204") co_await w.WriteHeader(204);
    if (path == "/304") {
      // A 304 may state a length although no body follows it, so this header must stay in the head
      // and must not make the server wait for 10 bytes.
      w.header().Set("Content-Length", "10");
      co_await w.WriteHeader(304);
    }
    if (path == "/head-declared") w.header().Set("Content-Length", "1234");
    // "/head-declared" writes nothing, so its 1234 must reach the client as declared. With no
    // bytes to look at, it also gets no Content-Type.
    const std::string_view body = path == "/head-declared" ? "" : "hello";
    auto n = co_await Write(w, body);
    // Only the 204 and the 304 refuse the body. For HEAD the Write succeeds and its bytes are used
    // for the length and the type but not sent, so "/head-written" reports 5 and text/plain.
    if (!n) refusals.Add(n.Err().Text());
  });
  auto client = Connect();
  const struct {
    std::string request;
    std::string expected;
  } cases[] = {
      {"GET /204", "HTTP/1.1 204 No Content\r\nDate: X\r\n\r\n"},
      {"GET /304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nDate: X\r\n\r\n"},
      {"HEAD /head-declared", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nDate: X\r\n\r\n"},
      {"HEAD /head-written", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(kText) + "Date: X\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The connection carries on: nothing follows any of these heads.
    client->Send(c.request + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The flag tells the reader that a HEAD answer has no body; otherwise it would take the 1234
    // in the head as bytes still to come.
    EXPECT_EQ(MaskDate(client->ReadResponse(c.request.starts_with("HEAD"))), c.expected);
  }
  // An ordinary request on the same connection: stray body bytes from the earlier answers would
  // turn up in front of this head.
  client->Send("GET /last HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client->ReadResponse().find("\r\n\r\nhello"), std::string::npos);
  EXPECT_EQ(refusals.Get(), std::vector<std::string>(2, "http: request method or response status code does not allow body"));
}

// A copy of the request's fields, taken in the handler so the test can check them after the
// request is gone. The defaults -1 and -2 differ from the values expected below; the length uses
// -2 because -1 is what the server reports for an unknown length.
struct Seen {
  std::string method, url, requestURI, host, headerHost, custom, contentLength;
  bool absolute = false;
  int minor = -1;
  std::int64_t length = -2;
};

TEST_F(HttpServerTest, RequestAsReceived) {
  std::mutex mu;
  Seen last;
  Serve([&](ResponseWriter&, ServerRequest& r) -> asio::awaitable<void> {
    // The lock may cover the whole handler because it has no co_await: it is released when the
    // coroutine ends, on the same thread.
    std::lock_guard lock(mu);
    Seen& seen = last;
    seen.method = r.method;
    seen.url = std::string(r.url.buffer());
    seen.requestURI = r.requestURI;
    seen.host = r.host;
    // The server moves Host out of the headers into r.host, so this lookup is expected to come
    // back empty.
    seen.headerHost = r.header->Get("Host");
    seen.custom = r.header->Get("X-Custom");
    seen.contentLength = r.header->Get("Content-Length");
    seen.absolute = r.absoluteForm;
    seen.minor = r.protoMinor;
    seen.length = r.contentLength;
    co_return;
  });
  auto client = Connect();
  // Copies under the lock. It must be called after ReadResponse, since the arrival of the answer
  // shows that the handler has filled the fields.
  const auto seenNow = [&] {
    std::lock_guard lock(mu);
    return last;
  };
  // The escapes %2F and %41, the double slash and the value-less "y" must all come through
  // unchanged. The lower-case header names check that lookups ignore case.
  client->Send("DELETE /a%2Fb//c?x=%41&y HTTP/1.1\r\nhost: 127.0.0.1:9\r\nx-custom: v\r\n\r\n");
  client->ReadResponse();
  Seen seen = seenNow();
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.url, "/a%2Fb//c?x=%41&y");
  EXPECT_EQ(seen.requestURI, "/a%2Fb//c?x=%41&y");
  EXPECT_EQ(seen.host, "127.0.0.1:9");
  EXPECT_EQ(seen.headerHost, "");
  EXPECT_EQ(seen.custom, "v");
  EXPECT_FALSE(seen.absolute);
  EXPECT_EQ(seen.minor, 1);
  // A request with neither a length nor a transfer coding has an empty body, which is 0 and not
  // "unknown".
  EXPECT_EQ(seen.length, 0);

  // The absolute form, as sent to a proxy: the URL keeps its scheme and host. It comes second
  // because an HTTP/1.0 request without keep-alive ends the connection.
  client->Send("PUT http://registry.example/p?q HTTP/1.0\r\nHost: registry.example\r\nContent-Length: 2\r\n\r\nok");
  client->ReadResponse();
  seen = seenNow();
  EXPECT_EQ(seen.url, "http://registry.example/p?q");
  EXPECT_EQ(seen.host, "registry.example");
  EXPECT_TRUE(seen.absolute);
  EXPECT_EQ(seen.minor, 0);
  EXPECT_EQ(seen.length, 2);
  EXPECT_EQ(seen.contentLength, "2");
}

// Folds a read error into the returned text, so a failed read shows up in the comparison of the
// answer. The body is taken by reference and has to outlive the coroutine.
asio::awaitable<std::string> readAll(http::BodyReader& body) {
  auto all = co_await http::ReadAll(body);
  if (!all) co_return "error: " + all.Err().Text();
  co_return std::move(*all);
}

// Takes the pointer by value, so the coroutine frame shares ownership and the body lives until the
// read is done, whichever context runs it. Passing readAll the bare reference would give no such
// guarantee.
asio::awaitable<std::string> readShared(std::shared_ptr<http::BodyReader> body) {
  co_return co_await readAll(*body);
}

TEST_F(HttpServerTest, ChunkedRequestBodyIsStreamedWithItsTrailer) {
  std::promise<std::string> firstPiece;
  // Filled by the handler and read by the test, so the checks on it have to stay after the read of
  // the answer, which the handler sends last.
  struct {
    std::int64_t length = 0;
    std::vector<std::string> encoding;
    bool trailerBeforeEnd = true;
  } seen;
  Serve([&](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    seen.length = r.contentLength;
    seen.encoding = r.transferEncoding;
    char buffer[64];
    // One Read returns what has arrived and does not wait to fill the 64 bytes; here that is the
    // first chunk, "hello".
    auto n = co_await r.body->Read(asio::buffer(buffer));
    // The Trailer header announces the field, so the object already exists, but it is still empty
    // because the value comes after the last chunk.
    seen.trailerBeforeEnd = r.trailer && r.trailer->Empty();
    // A promise can be set only once, so this handler can serve a single request.
    firstPiece.set_value(n ? std::string(buffer, *n) : n.Err().Text());
    // Built apart from the co_await: g++ 12 mishandles temporaries of a
    // conditional expression inside one.
    std::string answer = co_await readAll(*r.body);
    // X-Sum can be read only now, after readAll has run to the end of the body.
    answer += "|" + (r.trailer ? r.trailer->Get("X-Sum") : std::string("no trailer"));
    co_await Put(w, answer);
  });
  auto client = Connect();
  client->Send("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n5\r\nhello\r\n");
  // The handler has the first chunk while the rest is still unsent.
  auto first = firstPiece.get_future();
  // The time limit turns a server that waits for the whole body into a failure. ASSERT is needed
  // because the get below would otherwise block without end.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), "hello");
  // The extension after the size "6" must be ignored. The handler has already taken "hello", so
  // the answer holds only " world" and the trailer value.
  client->Send("6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
  const std::string answer = client->ReadResponse();
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), " world|42");
  // A chunked body has no length known in advance, which is reported as -1.
  EXPECT_EQ(seen.length, -1);
  EXPECT_EQ(seen.encoding, std::vector<std::string>{"chunked"});
  EXPECT_TRUE(seen.trailerBeforeEnd);
}

TEST_F(HttpServerTest, ExpectContinue) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    if (r.url.encoded_path() == "/read") {
      // Reading the body is what makes the server send "100 Continue"; a handler that never reads,
      // as in the other branch, causes none.
      const std::string body = co_await readAll(*r.body);
      co_await Put(w, body);
    } else {
      co_await Put(w, "not read");
    }
  });
  {
    auto client = Connect();
    client->Send("PUT /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The client holds its body back until this interim head arrives, so a server that waited for
    // the body first would hang here.
    EXPECT_EQ(client->ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
    client->Send("hello");
    EXPECT_EQ(MaskDate(client->ReadResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(kText) + "Date: X\r\n\r\nhello");
  }
  // Unasked for, the body may never come: no 100, and the connection ends.
  EXPECT_EQ(Exchange("PUT /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n" + std::string(kText) +
                "Date: X\r\nConnection: close\r\n\r\nnot read");
}

TEST_F(HttpServerTest, UnreadBodyIsReadAwayOrTheConnectionClosed) {
  Serve([](ResponseWriter& w, ServerRequest&) -> asio::awaitable<void> { co_await Put(w, "ok"); });
  auto client = Connect();
  for (const char* encoding : {"Content-Length: 100000", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(encoding);
    const bool chunked = std::string_view(encoding).starts_with("Transfer");
    // 186a0 is 100000 in hexadecimal, so both turns send the same amount. The body is complete in
    // each, and the server can skip it and find the next request right behind it.
    client->Send(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + encoding + "\r\n\r\n" +
                 (chunked ? "186a0\r\n" + std::string(100000, 'z') + "\r\n0\r\n\r\n" : std::string(100000, 'z')));
    EXPECT_EQ(MaskDate(client->ReadResponse()),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + std::string(kText) + "Date: X\r\n\r\nok");
  }
  // Far more than is worth reading away: the answer says the connection ends.
  client->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'z'));
  // Only 1000 of the 100000000 declared bytes are sent, so a server that tried to read the rest
  // away would wait for bytes that never come.
  EXPECT_EQ(MaskDate(client->ReadResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + std::string(kText) +
                                                  "Date: X\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(client->AtEof());
}

TEST_F(HttpServerTest, BodyReadByAnotherTask) {
  // The proxy hands the body to the HTTP client, whose tasks read it off
  // the connection's strand, with "100 Continue" on the way.
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    // A named coroutine, not a capturing lambda: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice.
    const std::string all =
        co_await asio::co_spawn(runtime::IoContext(), readShared(r.body), asio::use_awaitable);
    // The size and the first three bytes stand in for the whole body, which would make a 1 MB
    // answer.
    co_await Put(w, std::to_string(all.size()) + " " + all.substr(0, 3));
  });
  auto client = Connect();
  // 1 << 20 is 1048576, the Content-Length written out in the request below; the two must be
  // changed together.
  const std::string body = std::string(1 << 20, 'q');
  client->Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
  EXPECT_EQ(client->ReadHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  client->Send(body);
  const std::string answer = client->ReadResponse();
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "1048576 qqq");
  // A second request on the same connection shows that reading the body from another context left
  // the stream exactly at the start of the next request.
  client->Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  const std::string second = client->ReadResponse();
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "3 abc");
}

TEST_F(HttpServerTest, HandlerFailureClosesOnlyItsConnection) {
  Serve([](ResponseWriter& w, ServerRequest& r) -> asio::awaitable<void> {
    // Thrown before anything is written, so the client gets no bytes at all, not even an error
    // status, and the connection just ends.
    if (r.url.encoded_path() == "/throw") throw std::runtime_error("boom");
    co_await Put(w, "fine");
  });
  ::testing::internal::CaptureStderr();
  const std::string answer = Exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  // The capture stops as soon as Exchange returns, so the server has to log the failure before it
  // closes the connection.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "");
  EXPECT_NE(err.find(" http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": boom\n"), std::string::npos) << err;
  // A new connection is still served after the failure.
  EXPECT_NE(Exchange("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").find("fine"), std::string::npos);
}

TEST(HttpServerListenTest, Errors) {
  // Port numbers end at 65535, so this one is refused before any socket is bound, and the message
  // names the port as given.
  const auto invalid = Server::Listen("127.0.0.1", 99999);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.Err().Text(), "listen tcp 127.0.0.1:99999: address 99999: invalid port");
  const auto negative = Server::Listen("127.0.0.1", -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.Err().Text(), "listen tcp 127.0.0.1:-1: address -1: invalid port");

  // Port 0 asks the system for a free port, so the test does not depend on a fixed one; Port()
  // then gives the number actually bound.
  auto first = Server::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.Err().Text();
  const int port = (*first)->Port();
  EXPECT_GT(port, 0);
  // The first server is still in scope and holds the port, which is what makes this second Listen
  // fail.
  const auto taken = Server::Listen("127.0.0.1", port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.Err().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace platform::http_server::testing
