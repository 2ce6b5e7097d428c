// The whole program: start-up against a registry, then requests from a
// local client through the proxy.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "raw_client.hpp"
#include "test_pki.hpp"

namespace {

using test_support::Dechunk;
using test_support::RawClient;
using test_support::FakeRegistry;
using test_support::Reply;

// Starts the binary against a fake registry and sends it raw requests. Members are destroyed in
// reverse order, so the proxy goes before the registry and the temporary directory it uses.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Blocks until the proxy reports its port, so a test can connect at once. A further call would
  // destroy the earlier child before building the new one, and port would then be the new child's.
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args{SLP_BINARY, "-registry-addr", registry.BaseUrl(),
                                  "-api-key-id", "key-1", "-api-key-string", registry.KeyString()};
    args.insert(args.end(), extra.begin(), extra.end());
    proxy.emplace(args, std::map<std::string, std::string>{{"TMPDIR", tmp.path()}});
    std::smatch m;
    // No -port is among the fixed arguments, so the port the proxy settled on is read from its
    // start-up line.
    const std::regex started("Started proxy for http://127\\.0\\.0\\.1:\\d+\\. Listening on port (\\d+)\n");
    ASSERT_TRUE(proxy->WaitForStderr(
        [&](const std::string& err) { return std::regex_search(err, m, started); },
        std::chrono::seconds(20)));
    port = std::stoi(m[1].str());
  }

  // Uses a connection of its own for each call, so no state carries over on the local side. The
  // flag tells the reader that a HEAD response has no body.
  std::string exchange(const std::string& request) {
    RawClient client(port);
    client.Send(request);
    return client.ReadResponse(request.rfind("HEAD", 0) == 0);
  }

  test_support::TempDir tmp;
  // The key id must equal the one given with -api-key-id, or the token exchange would not fit this
  // registry.
  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  std::optional<test_support::ChildProcess> proxy;
  int port = 0;
};

TEST_F(ProxyTest, ForwardsWithTheTokenAndCopiesTheAnswerBack) {
  // Method, target and body come back in one string, so a single search below checks all three as
  // the registry received them.
  registry.SetOnAuthorized([](const test_support::ReceivedRequest& r) {
    Reply reply;
    reply.status = 201;
    reply.fields = {{"X-Registry", "yes"}, {"Content-Type", "application/json"}};
    reply.body = "{\"got\":\"" + r.method + " " + r.target + " " + r.body + "\"}";
    return reply;
  });
  // The escaped slash and the query must arrive unchanged: %2F decoded to a slash would name
  // another path. Content-Length 5 is the length of hello.
  const std::string response = exchange(
      "PUT /v2/a%2Fb/blobs?digest=x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
      "X-Tool: t\r\n\r\nhello");
  EXPECT_EQ(response.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("X-Registry: yes\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find("{\"got\":\"PUT /v2/a%2Fb/blobs?digest=x hello\"}"), std::string::npos)
      << response;

  // The token exchange of the proxy's own client, then the request itself.
  const auto received = registry.server().Received();
  // ASSERT, because back() below needs an entry. The request is the last to arrive, as the token
  // exchange has to come before it.
  ASSERT_GE(received.size(), 2u);
  const auto& forwarded = received.back();
  // The client sent no Authorization field, so this one was added by the proxy.
  EXPECT_EQ(forwarded.Field("Authorization").rfind("Bearer ", 0), 0u);
  EXPECT_EQ(forwarded.Field("X-Tool"), "t");
  EXPECT_EQ(forwarded.Field("Host"), registry.BaseUrl().substr(7));
}

TEST_F(ProxyTest, RouterAndServerAnswerSomeRequestsThemselves) {
  // Taken after start-up, whose exchange and status check are already counted; equality at the end
  // shows that no case was forwarded.
  const std::size_t before = registry.server().RequestCount();
  // The two redirects clean the path and keep the query: /a//b?x=1 becomes /a/b?x=1, and in
  // /a/./b/../c the dot goes and b is cancelled by the two dots, leaving /a/c. The last two cases
  // put a foreign name in Host and then in Origin, with a loopback Host beside it.
  struct Case {
    std::string request, statusLine, contains;
  } cases[] = {
      {"GET /a//b?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 301 Moved Permanently",
       "Location: /a/b?x=1\r\n"},
      {"GET /a/./b/../c HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 301 Moved Permanently",
       "Location: /a/c\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: 0"},
      {"GET / HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", "HTTP/1.1 403 Forbidden", "loopback"},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string response = exchange(c.request);
    EXPECT_EQ(response.rfind(c.statusLine + "\r\n", 0), 0u) << response;
    EXPECT_NE(response.find(c.contains), std::string::npos) << response;
  }
  EXPECT_EQ(registry.server().RequestCount(), before);
}

TEST_F(ProxyTest, LoopbackOriginsAndAbsoluteFormGetThrough) {
  // The first request has a port in Host and another in Origin, and neither matters. The second
  // names a foreign host, but in absolute form, and is let through.
  for (const std::string request :
       {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:1234\r\nOrigin: http://localhost:3000\r\n\r\n",
        "GET http://elsewhere.example/x HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n"}) {
    SCOPED_TRACE(request);
    const std::string response = exchange(request);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    // The registry gets the bare path for both requests, so scheme and host of the absolute form
    // were taken off and did not choose the destination.
    EXPECT_EQ(registry.server().Received().back().target, "/x");
  }
}

TEST_F(ProxyTest, RedirectsAreFollowedAndOnlyTheLastAnswerComesBack) {
  // Two hops with relative locations: /hop/1 leads to /hop/2, and that to /hop/3?q=1, whose query
  // must survive into the final request.
  registry.SetOnAuthorized([](const test_support::ReceivedRequest& r) {
    Reply reply;
    if (r.target == "/hop/1" || r.target == "/hop/2") {
      reply.status = 302;
      reply.fields = {{"Location", r.target == "/hop/1" ? "/hop/2" : "/hop/3?q=1"}};
    } else {
      reply.body = "arrived at " + r.target;
    }
    return reply;
  });
  const std::string response = exchange("GET /hop/1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  // The body names the target the registry saw last, so it proves the whole chain was walked and
  // not just that some 200 came back.
  EXPECT_NE(response.find("arrived at /hop/3?q=1"), std::string::npos) << response;
}

TEST_F(ProxyTest, FailedExchangeIs502) {
  registry.SetOnAuthorized([](const auto&) {
    Reply r;
    // The registry takes the request and ends the connection without a response, so there is no
    // status to copy back.
    r.dropWithoutReply = true;
    return r;
  });
  const std::string response = exchange("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << response;
  // 28 is the length of "proxy failed sending request", so the comparison of the last 28 bytes
  // covers the whole body.
  EXPECT_NE(response.find("Content-Length: 28\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.substr(response.size() - 28), "proxy failed sending request");
  // The log line goes through a pipe of its own and may be seen later than the response, hence the
  // wait.
  EXPECT_TRUE(proxy->WaitForStderr(
      [](const std::string& err) {
        return err.find("] failed proxying response. Error: Get \"") != std::string::npos;
      },
      std::chrono::seconds(10)));
}

TEST_F(ProxyTest, ToolsBrokenBodyIs400AndAStatusThatCannotBeSentIs502) {
  // A chunked body that breaks off into garbage: the tool's fault.
  {
    RawClient client(port);
    // The first chunk is well formed, 5 bytes of hello; zz is no hexadecimal size, so the body
    // breaks after forwarding may have begun.
    client.Send("PUT /blob HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\nzz\r\n");
    const std::string response = client.ReadResponse();
    EXPECT_EQ(response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << response;
    // After a broken chunk nobody can tell where the next request would start, so the connection
    // cannot be used again.
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_TRUE(client.AtEof());
  }
  // The registry's status has two digits after a zero: no local status line
  // can carry it.
  registry.SetOnAuthorized([](const auto&) {
    Reply r;
    r.preamble = "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n";
    r.close = true;
    return r;
  });
  const std::string response = exchange("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << response;
  // The same 28 bytes as for an exchange that failed outright.
  EXPECT_EQ(response.substr(response.size() - 28), "proxy failed sending request");
}

TEST_F(ProxyTest, RedirectToAPortBeyondSixteenBitsIs502AndServingGoesOn) {
  // "/<port>" redirects to that port of the registry's address.
  registry.SetOnAuthorized([](const test_support::ReceivedRequest& r) {
    Reply reply;
    if (r.target != "/ok") {
      reply.status = 302;
      reply.fields = {{"Location", "http://127.0.0.1:" + r.target.substr(1) + "/x"}};
    }
    return reply;
  });
  // 99999 is above 65535 and would turn into 34463 if cut to 16 bits. The second number has 30
  // digits and does not fit 64 bits either, so parsing it must cope with overflow.
  for (const std::string badPort : {"99999", "123456789012345678901234567890"}) {
    SCOPED_TRACE(badPort);
    const std::string response = exchange("GET /" + badPort + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << response;
    // The expected text holds the port, so the second round cannot be satisfied by the first
    // round's line.
    EXPECT_TRUE(proxy->WaitForStderr(
        [&](const std::string& err) {
          return err.find("] failed proxying response. Error: Get \"http://127.0.0.1:" + badPort +
                          "/x\": dial tcp: address " + badPort + ": invalid port\n") != std::string::npos;
        },
        std::chrono::seconds(10)));
  }
  // The same process must still answer after both failures.
  const std::string response = exchange("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
}

TEST_F(ProxyTest, BrokenBodyIsNeverPassedOffAsComplete) {
  // A declared length cut short by the registry: the local client gets
  // the registry's bytes alone, fewer than declared, and the connection
  // ends.
  registry.SetOnAuthorized([](const auto&) {
    Reply r;
    // The reply stalls after half of its 100000 bytes, which fixes how much the client can get
    // before the cut.
    r.body = std::string(100000, 'b');
    r.stallMidBody = true;
    return r;
  });
  {
    RawClient client(port);
    // Asks for the body without any content coding, so the bytes and the length can be compared
    // with the registry's directly.
    client.Send("GET /cut HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: identity\r\n\r\n");
    const std::string head = client.ReadHead();
    EXPECT_NE(head.find("Content-Length: 100000\r\n"), std::string::npos) << head;
    // The first half is read before the connections are closed; closing earlier could lose bytes
    // still on their way.
    const std::string half = client.Read(50000);
    registry.server().CloseConnections();
    const std::string rest = client.ReadToEof();
    EXPECT_EQ(half, std::string(50000, 'b'));
    // The status and length are already sent, so the early end is the one sign of failure left. An
    // error text here would be taken for body.
    EXPECT_EQ(rest, "");
  }

  // A body that fails to decompress goes out chunked without its last
  // chunk, and nothing of slp's own is put into it.
  registry.SetOnAuthorized([](const auto&) {
    Reply r;
    r.fields = {{"Content-Encoding", "gzip"}};
    r.framing = Reply::Framing::Chunked;
    // The first two bytes are gzip's magic number and the rest is no valid gzip stream, so
    // decompression starts and then fails.
    r.body = "\x1f\x8b this is not gzip at all";
    return r;
  });
  RawClient client(port);
  // This request has no Accept-Encoding, unlike the one above.
  client.Send("GET /gz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Reads to the end of the connection because the response never completes by its own framing.
  const std::string response = client.ReadToEof();
  EXPECT_NE(response.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.find("proxy failed"), std::string::npos) << response;
  // The zero-length chunk would mark the body as complete, so its absence is what tells the client
  // otherwise.
  EXPECT_EQ(response.find("\r\n0\r\n\r\n"), std::string::npos) << response;
}

TEST_F(ProxyTest, StreamsLargeBodiesBothWays) {
  registry.SetOnAuthorized([](const test_support::ReceivedRequest& r) {
    Reply reply;
    // For an upload the registry reports size and checksum of what it received, so 32 MiB need not
    // be sent back to be compared.
    if (r.method == "POST") {
      reply.body = std::to_string(r.bodySize) + " " + std::to_string(r.bodyCrc);
    } else {
      reply.generatedBytes = 32u << 20;
    }
    return reply;
  });
  const std::size_t size = 32u << 20;
  // The registry's generated bytes must follow this same pattern from offset 0, since the download
  // is checked against the checksum of this payload.
  const std::string payload = test_support::PatternBytes(0, size);
  RawClient up(port);
  up.Send("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) +
          "\r\n\r\n");
  up.Send(payload);
  const std::string answer = up.ReadResponse();
  // The checksum is taken here on the client's side, so a lost, repeated or swapped block shows up
  // as a difference.
  EXPECT_NE(answer.find(std::to_string(size) + " " + std::to_string(test_support::Crc32(payload))),
            std::string::npos)
      << answer.substr(0, 300);

  RawClient down(port);
  down.Send("GET /download HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: identity\r\n\r\n");
  const std::string response = down.ReadResponse();
  // The body is unwrapped from its chunks first; otherwise the chunk sizes would count towards
  // size and checksum.
  const std::string body = Dechunk(response.substr(response.find("\r\n\r\n") + 4));
  EXPECT_EQ(body.size(), size);
  EXPECT_EQ(test_support::Crc32(body), test_support::Crc32(payload));
}

// Large bodies of declared length take another path from small ones; what
// the client gets must not tell them apart.
TEST_F(ProxyTest, LargeBodiesOfDeclaredLengthArriveWholeOnAConnectionThatServesOn) {
  const std::size_t size = 8u << 20;
  const std::string payload = test_support::PatternBytes(0, size);
  // The payload is captured by reference to spare a copy, so it must outlive the requests that use
  // it; all of them finish inside this test.
  registry.SetOnAuthorized([&payload](const test_support::ReceivedRequest& r) {
    Reply reply;
    reply.body = r.target == "/typed" || r.target == "/untyped" ? payload : "small";
    if (r.target == "/typed") reply.fields = {{"Content-Type", "application/octet-stream"}};
    return reply;
  });
  // One connection carries all three requests. A body longer or shorter than declared would shift
  // the start of the next response and spoil it.
  RawClient client(port);
  for (const std::string target : {"/typed", "/untyped"}) {
    SCOPED_TRACE(target);
    client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: identity\r\n\r\n");
    const std::string response = client.ReadResponse();
    // The body is compared in place from this offset, without a second 8 MiB copy.
    const std::size_t bodyAt = response.find("\r\n\r\n") + 4;
    const std::string head = response.substr(0, bodyAt);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head;
    // The untyped body's type is sniffed from its first bytes.
    EXPECT_NE(head.find("Content-Type: "), std::string::npos) << head;
    EXPECT_EQ(response.size() - bodyAt, size);
    // EXPECT_TRUE around compare keeps 8 MiB of payload out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(response.compare(bodyAt, std::string::npos, payload) == 0);
  }
  client.Send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string after = client.ReadResponse();
  // small is 5 characters; finding it at the very end shows that nothing is left over from the
  // large bodies.
  EXPECT_EQ(after.substr(after.size() - 5), "small") << after;
}

TEST_F(ProxyTest, TerminationFlushesTheLogFiles) {
  proxy->Signal(SIGTERM);
  // The log is read after the process has ended, so whatever it holds was written out by the stop
  // itself.
  const auto finished = proxy->Wait();
  EXPECT_EQ(finished.exitCode, 0) << "an idle proxy stops in order";
  const std::string info = test_support::ReadFile(tmp.path() + "/slp.INFO");
  EXPECT_NE(info.find("] Started proxy for http://"), std::string::npos) << info;
}

TEST(ProxyStartTest, PortInUseEndsStartUp) {
  test_support::TempDir tmp;
  FakeRegistry registry{test_support::TestRsaKey(), "key-1"};
  const std::string taken = std::to_string(registry.server().Port());
  const auto finished = test_support::Run(
      {SLP_BINARY, "-registry-addr", registry.BaseUrl(), "-api-key-id", "key-1", "-api-key-string",
       registry.KeyString(), "-port", taken},
      {{"TMPDIR", tmp.path()}});
  EXPECT_EQ(finished.exitCode, 1);
  // Expects the error as the last output, right after a line that ends in "failed running proxy:
  // ".
  EXPECT_TRUE(std::regex_search(
      finished.err,
      std::regex("slp_main\\.cpp:\\d+\\] failed running proxy: \nE.* slp_main\\.cpp:\\d+\\] failed "
                 "starting proxy listener: listen tcp 127\\.0\\.0\\.1:" +
                 taken + ": bind: address already in use\n$")))
      << finished.err;
}

// Some containers have no IPv6, not even on the loopback.
bool ipv6LoopbackUsable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Without the address family the socket call itself fails. With it, the loopback may still lack
  // its address, which the bind finds out.
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // sin6_port is 0, so the kernel picks the port and a failure cannot come from a port already
  // taken.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A registry on the IPv6 loopback, plain and TLS (its certificate names the
// address only, so no server name is sent): the token exchange must reach
// the address the requests reach, at start-up, for the proxy's own client
// and when a refused token is replaced.
TEST(Ipv6RegistryTest, StartUpForwardingAndRefreshReachTheRegistry) {
  if (!ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback";
  test_support::TempDir tmp;
  test_support::TestCa ca;
  const std::string caFile = tmp.path() + "/ca.pem";
  // The stream is a temporary, destroyed at the end of this statement; the file is thus flushed
  // and closed before the proxy reads it.
  std::ofstream(caFile) << test_support::CertificatePem(ca.identity().certificate.get());
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    test_support::ServerOptions options;
    if (tls) options = test_support::TlsOptions(ca.Issue("registry", {}, {"::1"}));
    // Set after the TLS options, because that assignment replaces the whole struct and would wipe
    // the address.
    options.address = "::1";
    // Each round has its own registry and proxy, so exchange counts and token numbers start
    // afresh.
    FakeRegistry registry(test_support::TestRsaKey(), "key-1", options);
    const std::string base = registry.BaseUrl();
    ASSERT_EQ(base.find(tls ? "https://[::1]:" : "http://[::1]:"), 0u) << base;

    std::vector<std::string> args{SLP_BINARY, "-registry-addr", base, "-api-key-id", "key-1",
                                  "-api-key-string", registry.KeyString()};
    // The test's own CA is unknown to the system, so the proxy must be given it for the
    // certificate to verify.
    if (tls) args.insert(args.end(), {"-cacert", caFile});
    test_support::ChildProcess proxy(args, {{"TMPDIR", tmp.path()}});
    std::smatch m;
    const std::regex started("Started proxy for https?://\\[::1\\]:\\d+\\. Listening on port (\\d+)\n");
    std::string err;
    ASSERT_TRUE(proxy.WaitForStderr(
        [&](const std::string& e) {
          // The match points into the searched string, so a copy that outlives the wait is
          // searched.
          err = e;
          return std::regex_search(err, m, started);
        },
        std::chrono::seconds(20)))
        << err;
    const int port = std::stoi(m[1].str());
    auto exchange = [port](const std::string& request) {
      RawClient client(port);
      client.Send(request);
      return client.ReadResponse();
    };

    std::string response = exchange("GET /v2/first HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    // Makes the registry refuse the token used for /v2/first, so the next request needs a new
    // exchange in the middle.
    registry.RevokeAll();
    response = exchange("GET /v2/second HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;

    // Start-up's exchange and status check, the proxy's exchange, the
    // refused token replaced by a third exchange.
    EXPECT_EQ(registry.Targets(),
              (std::vector<std::string>{"/tap/v1/hand", "/tap/v1/shake", "/registry/status", "/tap/v1/hand",
                                        "/tap/v1/shake", "/v2/first", "/v2/second", "/tap/v1/hand",
                                        "/tap/v1/shake", "/v2/second"}));
    // One exchange for start-up, one for the proxy's first use and one for the refusal.
    EXPECT_EQ(registry.Exchanges(), 3);
    const auto received = registry.server().Received();
    // The last request received is /v2/second sent again, and it must carry the third token, not
    // the refused second one.
    EXPECT_EQ(received.back().Field("Authorization"), "Bearer " + FakeRegistry::TokenFor(3));
    for (const auto& r : received) {
      EXPECT_EQ(r.Field("Host"), base.substr(base.find("[")));
      EXPECT_EQ(r.serverName, "");
    }
  }
}

}  // namespace
