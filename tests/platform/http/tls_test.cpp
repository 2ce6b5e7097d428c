// https against the test server and a certificate authority made for the
// test: whom the client trusts, and which names it accepts.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "fetch.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/http/client.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using test_support::Reply;
using test_support::TestCa;
using test_support::TestServer;
using testing::FetchUrl;
using testing::NewClient;

// A client that trusts `ca` and nothing else.
std::shared_ptr<Client> clientTrusting(const TestCa& ca) {
  TransportOptions options;
  options.tls.trustPool = ca.TrustStore();
  return NewClient(options);
}

struct TlsServer {
  TestCa ca;
  TestServer server;
  TlsServer(const std::vector<std::string>& names, const std::vector<std::string>& ips)
      : server(
            [](const auto&) {
              Reply reply;
              reply.body = "secret";
              return reply;
            },
            test_support::TlsOptions(ca.Issue("server", names, ips))) {}
};

TEST(TlsTest, WhomTheClientTrusts) {
  TlsServer tls({"localhost"}, {"127.0.0.1"});
  TestCa stranger("some other CA");
  const std::string unknownAuthority =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  const struct {
    const char* name;
    std::shared_ptr<X509_STORE> trust;
    bool insecure;
    std::string host;
    std::string error;  // "" when the call succeeds
  } cases[] = {
      {"trusted CA, address", tls.ca.TrustStore(), false, "127.0.0.1", ""},
      {"trusted CA, name", tls.ca.TrustStore(), false, "localhost", ""},
      {"another CA", stranger.TrustStore(), false, "127.0.0.1", unknownAuthority},
      {"system roots", nullptr, false, "127.0.0.1", unknownAuthority},
      {"no verification", stranger.TrustStore(), true, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.tls.trustPool = c.trust;
    options.tls.insecureSkipVerify = c.insecure;
    const std::string url = tls.server.UrlFor(c.host, "/x");
    const auto f = FetchUrl(*NewClient(options), "GET", url);
    if (c.error.empty()) {
      EXPECT_FALSE(f.error) << f.error.Text();
      EXPECT_EQ(f.body, "secret");
      // Names travel as server name indication, addresses never.
      EXPECT_EQ(tls.server.Received().back().serverName, c.host == "localhost" ? "localhost" : "");
    } else {
      EXPECT_EQ(f.error.Text(), "Get \"" + url + "\": " + c.error);
    }
  }
}

TEST(TlsTest, CertificateMustNameTheHost) {
  // Valid for "localhost" only: reached by address it does not match.
  TlsServer tls({"localhost"}, {});
  TransportOptions options;
  options.tls.trustPool = tls.ca.TrustStore();
  auto client = NewClient(options);
  EXPECT_FALSE(FetchUrl(*client, "GET", tls.server.UrlFor("localhost")).error);
  const auto f = FetchUrl(*client, "GET", tls.server.Url());
  EXPECT_NE(f.error.Text().find("tls: failed to verify certificate: x509: "), std::string::npos) << f.error.Text();
  options.tls.insecureSkipVerify = true;
  EXPECT_FALSE(FetchUrl(*NewClient(options), "GET", tls.server.Url()).error);
}

TEST(TlsTest, ConnectionsAreReusedAndPlainHttpNeverSpeaksTls) {
  TlsServer tls({"localhost"}, {"127.0.0.1"});
  TransportOptions options;
  options.tls.trustPool = tls.ca.TrustStore();
  auto client = NewClient(options);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(FetchUrl(*client, "GET", tls.server.Url()).error);
  EXPECT_EQ(tls.server.Accepted(), 1);
  // "http" to a TLS port: the server gets a plain request it cannot take.
  const auto f = FetchUrl(*client, "GET", "http://127.0.0.1:" + std::to_string(tls.server.Port()) + "/");
  EXPECT_TRUE(f.error);
  EXPECT_EQ(tls.server.FailedHandshakes(), 1);
}

TEST(TlsTest, ClientCertificates) {
  TestCa ca;
  TestCa clientCa("client CA");
  TestCa stranger("stranger CA");
  TestServer server([](const auto&) { return Reply{}; },
                    test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"}), clientCa.identity().certificate));
  const auto good = clientCa.Issue("client", {}, {}, false);
  const auto foreign = stranger.Issue("client", {}, {}, false);
  const struct {
    const char* name;
    std::vector<std::shared_ptr<X509>> chain;
    std::shared_ptr<EVP_PKEY> key;
    std::string error;  // start of the error; "" when the call succeeds
  } cases[] = {
      {"issued by the CA the server trusts", {good.certificate}, good.key, ""},
      {"none", {}, nullptr, "Get "},
      {"issued by another CA", {foreign.certificate}, foreign.key, "Get "},
      {"key of another certificate", {good.certificate}, foreign.key, "Get \"" + server.Url() + "\": tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.tls.trustPool = ca.TrustStore();
    options.tls.clientChain = c.chain;
    options.tls.clientKey = c.key;
    const auto f = FetchUrl(*NewClient(options), "GET", server.Url());
    if (c.error.empty()) {
      EXPECT_FALSE(f.error) << f.error.Text();
    } else {
      EXPECT_EQ(f.error.Text().rfind(c.error, 0), 0u) << f.error.Text();
    }
  }
}

// A pooled connection follows the I/O thread whose request takes it: its
// socket moves there and the TLS session goes on over it.
TEST(TlsTest, OneConnectionServesEveryIoThreadInTurn) {
  if (runtime::ThreadCount() < 2) GTEST_SKIP() << "one I/O thread: nowhere to move to";
  TestCa ca;
  const std::string body = test_support::PatternBytes(0, 300 * 1024);
  TestServer server(
      [&body](const auto&) {
        Reply reply;
        reply.body = body;
        return reply;
      },
      test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"})));
  auto client = clientTrusting(ca);
  for (std::size_t i = 0; i < 2 * runtime::ThreadCount(); ++i) {
    SCOPED_TRACE(i);
    const auto f = testing::FetchOn(runtime::IoContextAt(i), *client,
                                    testing::MakeRequest("GET", server.Url()));
    EXPECT_FALSE(f.error) << f.error.Text();
    EXPECT_TRUE(f.body == body) << f.body.size() << " bytes";
  }
  EXPECT_EQ(server.Accepted(), 1);
}

// The body of `url`, read in pieces of up to 256 KiB once its records have
// had time to arrive; the first piece's size, and the error that ended it.
struct ReadAfterAPause {
  std::size_t firstPiece = 0;
  std::string body;
  std::string error;
};

asio::awaitable<ReadAfterAPause> readAfterAPause(Client& client, std::string url) {
  ReadAfterAPause r;
  Request request = testing::MakeRequest("GET", url);
  auto response = co_await client.Do(request);
  if (!response) {
    r.error = response.Err().Text();
    co_return r;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await pause.async_wait(asio::use_awaitable);
  std::string piece(256 * 1024, '\0');
  for (;;) {
    auto n = co_await response->body->Read(asio::buffer(piece));
    if (!n) r.error = n.Err().Text();
    if (!n || *n == 0) break;
    if (r.firstPiece == 0) r.firstPiece = *n;
    r.body.append(piece, 0, *n);
  }
  response->body->Close();
  co_return r;
}

TEST(TlsTest, RecordsThatHaveArrivedReachTheReaderTogether) {
  TestCa ca;
  const std::string body = test_support::PatternBytes(0, 1024 * 1024);
  TestServer server(
      [&body](const test_support::ReceivedRequest& request) {
        Reply reply;
        reply.body = body;
        if (request.target == "/chunked") reply.framing = Reply::Framing::Chunked;
        if (request.target == "/cut") {
          reply.fields.emplace_back("Content-Length", std::to_string(body.size() + 1));
          reply.dropAfter = true;
        }
        return reply;
      },
      test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"})));
  auto client = clientTrusting(ca);
  struct Case {
    std::string target;
    std::string error;
  };
  for (const Case& c : {Case{"/whole", ""}, Case{"/chunked", ""}, Case{"/cut", "unexpected EOF"}}) {
    SCOPED_TRACE(c.target);
    const auto r = runtime::RunSync(readAfterAPause(*client, server.Url(c.target)));
    EXPECT_EQ(r.error, c.error);
    // One read of a TLS connection gives one record, 16 KiB at most: the
    // reader's first piece holds several, and no byte is lost on the way.
    EXPECT_GT(r.firstPiece, 16u * 1024);
    EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
  }
}

// Uploads that fill the socket while the server holds off reading, in
// pieces that go together as one record (a chunk's size line, its data,
// its CRLF) and in pieces larger than a record.
TEST(TlsTest, UploadsArriveWhole) {
  TestCa ca;
  test_support::ServerOptions options =
      test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"}));
  options.storedBodyLimit = 0;
  TestServer server([](const auto&) { return Reply{}; }, options);
  server.SetHeadHandler([](const auto&) -> std::optional<Reply> {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::nullopt;
  });
  auto client = clientTrusting(ca);
  constexpr std::uint64_t kSize = 8 << 20;
  const std::uint32_t crc = test_support::Crc32(test_support::PatternBytes(0, kSize));
  struct Case {
    std::size_t piece;
    bool declared;
  };
  for (const Case& c : {Case{1000, false}, Case{40000, false}, Case{40000, true}}) {
    SCOPED_TRACE(std::to_string(c.piece) + (c.declared ? " declared" : " chunked"));
    auto request =
        testing::MakeRequest("PUT", server.Url("/blob"), testing::PatternBody(kSize, c.piece));
    if (c.declared) request.contentLength = kSize;
    const auto f = testing::Fetch(*client, request);
    ASSERT_FALSE(f.error) << f.error.Text();
    const auto got = server.Received().back();
    EXPECT_EQ(got.chunked, !c.declared);
    EXPECT_EQ(got.bodySize, kSize);
    EXPECT_EQ(got.bodyCrc, crc);
  }
}

TEST(TlsTest, ConnectionMadeAfterItsRequestGaveUpServesTheNext) {
  TestCa ca;
  TestServer server([](const auto&) { return Reply{}; },
                    test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"}), nullptr,
                                             std::chrono::milliseconds(300)));
  TransportOptions options;
  options.tls.trustPool = ca.TrustStore();
  auto client = NewClient(options, std::chrono::milliseconds(100));
  const auto f = FetchUrl(*client, "GET", server.Url());
  EXPECT_EQ(f.error.Text(), "Get \"" + server.Url() +
                                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  // The handshake goes on without the request and parks its connection.
  for (int i = 0; i < 1000 && client->transport()->IdleConnectionCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(client->transport()->IdleConnectionCount(), 1u);
  client->SetTimeout(std::chrono::nanoseconds::zero());
  EXPECT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
  EXPECT_EQ(server.Accepted(), 1);
}

// With the idle pool full, a connection given back goes to a request still
// waiting for its own handshake instead of being closed, and that
// handshake is called off.
TEST(TlsTest, ConnectionThatWouldBeClosedServesARequestWaitingForItsDial) {
  using std::chrono::milliseconds;
  TestCa ca;
  TestServer server(
      [](const test_support::ReceivedRequest& r) {
        Reply reply;
        reply.delay = r.target == "/a" ? milliseconds(400) : r.target == "/b" ? milliseconds(100) : milliseconds(0);
        return reply;
      },
      test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"}), nullptr, milliseconds(800)));
  TransportOptions options;
  options.tls.trustPool = ca.TrustStore();
  options.maxIdleConnsPerHost = 1;
  auto client = NewClient(options);
  auto fetchAsync = [&](const std::string& path) {
    return std::async(std::launch::async, [&client, url = server.Url(path)] { return FetchUrl(*client, "GET", url); });
  };
  // a and b reach the server after one handshake each; b's connection comes
  // back first and fills the pool. w, started then, dials a third, whose
  // handshake would end long after a's connection comes back.
  auto a = fetchAsync("/a");
  auto b = fetchAsync("/b");
  for (int i = 0; i < 1000 && server.RequestCount() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
  auto w = fetchAsync("/w");
  for (auto* call : {&a, &b, &w}) EXPECT_FALSE(call->get().error);

  const auto received = server.Received();
  ASSERT_EQ(received.size(), 3u);
  auto connectionOf = [&](const std::string& target) {
    for (const auto& r : received)
      if (r.target == target) return r.connection;
    return 0;
  };
  EXPECT_EQ(connectionOf("/w"), connectionOf("/a"));
  for (int i = 0; i < 1000 && server.FailedHandshakes() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(server.FailedHandshakes(), 1);
  EXPECT_EQ(server.Handshakes(), 2);
  EXPECT_EQ(server.Accepted(), 3);
}

TEST(TlsTest, IdleConnectionClosedByTheServerIsNotUsed) {
  TestCa ca;
  TestServer server(
      [](const auto&) {
        Reply reply;
        reply.dropAfter = true;
        return reply;
      },
      test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"})));
  auto client = clientTrusting(ca);
  ASSERT_FALSE(FetchUrl(*client, "GET", server.Url()).error);
  for (int i = 0; i < 1000 && server.Closed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.Closed(), 1);
  // Its close_notify waits unread in the idle connection, but the peer has
  // gone: a body that cannot be sent twice must not meet it.
  const auto f = testing::Fetch(*client, testing::MakeRequest("POST", server.Url(), testing::PatternBody(10)));
  EXPECT_FALSE(f.error) << f.error.Text();
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(TlsTest, HandshakeTimeLimit) {
  // The kernel completes the TCP handshake for a listener that never
  // accepts, and then nobody ever answers the ClientHello.
  boost::asio::ip::tcp::acceptor silent(runtime::IoContext(),
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  const struct {
    std::chrono::nanoseconds limit;
  } cases[] = {{std::chrono::milliseconds(200)}, {std::chrono::nanoseconds(-1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.count());
    TransportOptions options;
    options.tlsHandshakeTimeout = c.limit;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(FetchUrl(*NewClient(options), "GET", url).error.Text(),
              "Get \"" + url + "\": net/http: TLS handshake timeout");
  }
}

TEST(TlsTest, RedirectFromHttpsToHttpSendsNoReferer) {
  TestServer plain([](const auto&) { return Reply{}; });
  TestCa ca;
  TestServer secure(
      [&](const auto&) {
        Reply reply;
        reply.status = 302;
        reply.fields.emplace_back("Location", plain.Url("/landing"));
        return reply;
      },
      test_support::TlsOptions(ca.Issue("server", {}, {"127.0.0.1"})));
  ASSERT_FALSE(FetchUrl(*clientTrusting(ca), "GET", secure.Url("/start")).error);
  ASSERT_EQ(plain.RequestCount(), 1u);
  EXPECT_FALSE(plain.Received().back().Has("Referer"));
}

}  // namespace
}  // namespace platform::http
