// The real binary in front of the real registry emulator: TLS set-ups,
// compression, token expiry and many clients at once.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "fake_registry.hpp"
#include "raw_client.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"

namespace {

using test_support::Dechunk;
using test_support::RawClient;
using test_support::Sha256;
using test_support::ChildProcess;
using namespace std::chrono_literals;

// The temporary stream is closed at the end of the statement, so the contents are written out
// before a child process opens the file.
void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Gives what follows the first blank line, or "" when there is none. Chunked framing is left in
// place, so a chunked answer still has to go through Dechunk.
std::string body(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The Location of a response, or "" when it has none.
std::string locationOf(const std::string& response) {
  // Only the head is searched, so text in a body cannot pass for a header. The pattern starts with
  // a line break for a similar reason: "Content-Location:" does not match.
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  const std::regex location("\r\nlocation: *([^\r]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(head, m, location) ? m[1].str() : "";
}

// Sets up one registry and one proxy for each test. The constructor writes the keys and
// certificates, then a test calls startRegistry and hands the URL to startProxy, which needs the
// registry running already. The port that comes back is what request and RawClient connect to.
class EmulatorTest : public ::testing::Test {
 protected:
  EmulatorTest() {
    // The emulator and the proxy are both given this file, so that the two sides agree on the key
    // behind "key-1".
    keyFile = file("key.pem", test_support::TraditionalPrivateKeyPem(test_support::TestRsaKey().get()));
    const auto server = ca.Issue("registry", {"localhost"}, {"127.0.0.1"});
    serverCert = file("server.pem", test_support::CertificatePem(server.certificate.get()));
    serverKey = file("server-key.pem", test_support::PrivateKeyPem(server.key.get()));
    caFile = file("ca.pem", test_support::CertificatePem(ca.identity().certificate.get()));
    const auto client = ca.Issue("client", {}, {}, false);
    clientCert = file("client.pem", test_support::CertificatePem(client.certificate.get()));
    clientKey = file("client-key.pem", test_support::PrivateKeyPem(client.key.get()));
  }

  std::string file(const std::string& name, const std::string& contents) {
    const std::string path = tmp.path() + "/" + name;
    writeFile(path, contents);
    return path;
  }

  // Starts the emulator; gives its base URL.
  std::string startRegistry(std::vector<std::string> extra) {
    std::vector<std::string> args{REGISTRY_EMULATOR, "-key-id", "key-1", "-key-file", keyFile,
                                  "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Replaces any earlier emulator. A test that starts several should reset the proxy first, so
    // that it does not outlive its registry.
    registry.emplace(args, std::map<std::string, std::string>{});
    std::smatch m;
    const std::regex listening("registry-emulator listening on (https?://127\\.0\\.0\\.1:\\d+)\n");
    // A fatal assertion cannot be used in a function that returns a value, hence EXPECT here. The
    // match captures the whole URL, scheme included, so callers can tell whether TLS is on.
    EXPECT_TRUE(registry->WaitForStdout(
        [&](const std::string& out) { return std::regex_search(out, m, listening); }, 20s));
    return m[1].str();
  }

  // Starts slp; gives the port it listens on, or 0 when start-up failed
  // (then `failure` holds what it wrote).
  int startProxy(const std::string& registryUrl, std::vector<std::string> extra) {
    std::vector<std::string> args{SLP_BINARY, "-registry-addr", registryUrl, "-api-key-id", "key-1",
                                  "-api-key-file", keyFile};
    args.insert(args.end(), extra.begin(), extra.end());
    proxy.emplace(args, std::map<std::string, std::string>{{"TMPDIR", tmp.path()}});
    std::smatch m;
    const std::regex started("Listening on port (\\d+)\n");
    // Ends with the listening line, or when start-up ends the process.
    if (proxy->WaitForStderr(
            [&](const std::string& err) { return std::regex_search(err, m, started); }, 20s)) {
      return std::stoi(m[1].str());
    }
    // Set only on this path: a later successful start leaves the old text in place.
    failure = proxy->Wait().err;
    return 0;
  }

  // Opens a new connection for each call. An answer to HEAD may announce a length with no body
  // after it, so ReadResponse is told when the request was one.
  static std::string request(int port, const std::string& text) {
    RawClient client(port);
    client.Send(text);
    return client.ReadResponse(text.rfind("HEAD", 0) == 0);
  }

  // Members are destroyed in reverse order: the proxy goes before the registry, and both before
  // the directory that holds their files.
  test_support::TempDir tmp;
  test_support::TestCa ca;
  std::string keyFile, serverCert, serverKey, caFile, clientCert, clientKey;
  std::optional<ChildProcess> registry;
  std::optional<ChildProcess> proxy;
  std::string failure;
};

TEST_F(EmulatorTest, TlsSetUps) {
  struct Case {
    const char* name;
    bool registryWantsClientCert;
    std::vector<std::string> proxyOptions;
    const char* failureText;  // empty: start-up succeeds
  } cases[] = {
      {"CA file", false, {"-cacert", "CA"}, ""},
      {"system roots only", false, {}, "x509: certificate signed by unknown authority"},
      {"skip verification", false, {"-skip-tls-verification"}, ""},
      {"client certificate", true, {"-cacert", "CA", "-cert", "CERT", "-cert-key", "KEY"}, ""},
      {"client certificate missing", true, {"-cacert", "CA"}, "communcation test to registry failed: "},
  };
  // Not const, because the placeholders in proxyOptions are overwritten in place below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> registryOptions{"-tls-cert", serverCert, "-tls-key", serverKey};
    if (c.registryWantsClientCert) {
      registryOptions.insert(registryOptions.end(), {"-client-ca", caFile});
    }
    const std::string url = startRegistry(registryOptions);
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    for (auto& o : c.proxyOptions) {
      // Whole strings are compared, so the flags stay as they are: {"-cacert", "CA"} becomes
      // {"-cacert", caFile}.
      if (o == "CA") o = caFile;
      if (o == "CERT") o = clientCert;
      if (o == "KEY") o = clientKey;
    }
    const int port = startProxy(url, c.proxyOptions);
    if (std::string(c.failureText).empty()) {
      ASSERT_NE(port, 0) << failure;
      const std::string response =
          request(port, "PUT /tls/blob HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc");
      EXPECT_EQ(response.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << response;
      EXPECT_EQ(body(request(port, "GET /tls/blob HTTP/1.1\r\nHost: localhost\r\n\r\n")), "abc");
    } else {
      EXPECT_EQ(port, 0);
      EXPECT_NE(failure.find(c.failureText), std::string::npos) << failure;
    }
    // The proxy goes first, then its registry, so the next case starts with neither running.
    proxy.reset();
    registry.reset();
  }
}

TEST_F(EmulatorTest, CompressionFollowsTheLocalClientsAcceptEncoding) {
  const int port = startProxy(startRegistry({"-gzip"}), {});
  ASSERT_NE(port, 0) << failure;
  // The length must agree with the Content-Length written out in the request below. A single
  // repeated letter compresses well, which the size check at the end relies on.
  const std::string text(100000, 'z');
  request(port, "PUT /gz HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + text);

  // Without its own Accept-Encoding the client gets the bytes decoded and
  // no length of the compressed form.
  const std::string plain = request(port, "GET /gz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos) << plain.substr(0, 400);
  EXPECT_NE(plain.find("Transfer-Encoding: chunked"), std::string::npos) << plain.substr(0, 400);
  EXPECT_EQ(Dechunk(body(plain)), text);

  const std::string compressed =
      request(port, "GET /gz HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_NE(compressed.find("Content-Encoding: gzip\r\n"), std::string::npos)
      << compressed.substr(0, 400);
  // Compares the whole response, head included, with the plain text: even so it must stay under
  // 100000 bytes.
  EXPECT_LT(compressed.size(), text.size());
}

TEST_F(EmulatorTest, ExpiredTokensAreRenewedWithoutTheClientNoticing) {
  const int port = startProxy(startRegistry({"-token-uses", "3"}), {});
  ASSERT_NE(port, 0) << failure;
  // With three uses to a token, ten requests need at least four tokens, so renewal happens several
  // times within the loop. Each request must still see a plain 200.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string response = request(port, "GET /registry/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  }
}

TEST_F(EmulatorTest, ManyClientsAtOnce) {
  const int port = startProxy(startRegistry({}), {});
  ASSERT_NE(port, 0) << failure;
  // 50 connections, 4 requests each on the same connection.
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 50; ++c) {
    // std::launch::async gives each client a thread of its own; a deferred task would run only at
    // get(), one after another. The loop variable is captured by value because it changes while
    // the threads run.
    clients.push_back(std::async(std::launch::async, [port, c] {
      RawClient client(port);
      int ok = 0;
      for (int r = 0; r < 4; ++r) {
        const std::string path = "/many/" + std::to_string(c) + "/" + std::to_string(r);
        // Each body names its path and has its own padding, so an answer that reached the wrong
        // client would not compare equal. Client 2, request 1 sends "/many/2/1" and 1021 x's, 1030
        // bytes in all.
        const std::string data = path + std::string(1000 + c * 10 + r, 'x');
        client.Send("PUT " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                    std::to_string(data.size()) + "\r\n\r\n" + data);
        const bool stored = client.ReadResponse().rfind("HTTP/1.1 201", 0) == 0;
        client.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (stored && body(client.ReadResponse()) == data) ++ok;
      }
      return ok;
    }));
  }
  int total = 0;
  // get() waits for the thread and rethrows anything it threw. 50 clients with 4 good round trips
  // each make the 200 expected below.
  for (auto& c : clients) total += c.get();
  EXPECT_EQ(total, 200);
}

TEST_F(EmulatorTest, MethodsPathsAndQueriesArriveAsSent) {
  const int port = startProxy(startRegistry({}), {});
  ASSERT_NE(port, 0) << failure;
  const std::string path = "/v2/repo%2Fname/blobs/x?digest=sha256%3Aab&n=1";
  EXPECT_EQ(request(port, "PUT " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi")
                .rfind("HTTP/1.1 201", 0),
            0u);
  const std::string head = request(port, "HEAD " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_EQ(body(request(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")), "hi");
  EXPECT_EQ(request(port, "DELETE " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n").rfind("HTTP/1.1 2", 0),
            0u);
  // The 404 shows that the DELETE took effect at the registry under the same escaped path and
  // query.
  EXPECT_EQ(request(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")
                .rfind("HTTP/1.1 404 Not Found\r\n", 0),
            0u);
}

TEST_F(EmulatorTest, HundredsOfMebibytesPassBothWaysUnchanged) {
  // On disk: the emulator need not hold the body in memory either.
  test_support::TempDir store;
  const int port = startProxy(startRegistry({"-data-dir", store.path()}), {});
  ASSERT_NE(port, 0) << failure;
  constexpr std::size_t kPiece = 1 << 20;
  // 320 MiB, or 335544320 bytes. The body is made, sent and read in pieces of 1 MiB and compared
  // by hash, so the test does not hold all of it either.
  constexpr std::size_t kSize = 320 * kPiece;
  Sha256 sent;
  {
    RawClient up(port);
    ASSERT_TRUE(up.Send("PUT /large HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                        std::to_string(kSize) + "\r\n\r\n"));
    for (std::size_t at = 0; at < kSize; at += kPiece) {
      const std::string piece = test_support::PatternBytes(at, kPiece);
      sent.Update(piece);
      ASSERT_TRUE(up.Send(piece));
    }
    const std::string answer = up.ReadResponse();
    ASSERT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer.substr(0, 300);
  }
  RawClient down(port);
  // Asks for the bytes as stored, so that the Content-Length checked below is the size that was
  // uploaded.
  down.Send("GET /large HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: identity\r\n\r\n");
  const std::string head = down.ReadHead();
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos) << head;
  Sha256 received;
  std::size_t got = 0;
  while (got < kSize) {
    // Never asks for more than is left of the body, since nothing follows it on the connection.
    const std::string piece = down.Read(std::min(kPiece, kSize - got));
    // No more data came. Leaving the loop lets the length check below report the shortfall instead
    // of going round forever.
    if (piece.empty()) break;
    received.Update(piece);
    got += piece.size();
  }
  EXPECT_EQ(got, kSize);
  EXPECT_EQ(received.Hex(), sent.Hex());
}

// A registry that builds its URLs from the Host it receives names itself,
// since slp sends it its own host; a tool that follows such a URL must still
// land on slp, whatever Host it sent, or none.
TEST_F(EmulatorTest, AbsoluteLocationsKeepTheToolOnTheProxy) {
  const std::string blob = test_support::PatternBytes(7, 300000);
  // Sent as the digest query parameter of the PUT that completes the upload.
  const std::string digest = "sha256:" + test_support::Sha256Hex(blob);
  struct Client {
    const char* name;
    std::string version;
    std::string host;  // empty: no Host line; PORT: slp's
    std::string origin;
  } clients[] = {
      {"numeric Host", "1.1", "127.0.0.1:PORT", "http://127.0.0.1:PORT"},
      {"named Host", "1.1", "localhost:PORT", "http://localhost:PORT"},
      {"HTTP/1.0 without Host", "1.0", "", "http://127.0.0.1:PORT"},
  };
  // The expected origins are http in both rounds: with an https registry, the scheme in its URLs
  // has to change as well as the host.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https registry" : "http registry");
    std::vector<std::string> registryOptions{"-absolute-urls"};
    std::vector<std::string> proxyOptions;
    if (tls) {
      registryOptions.insert(registryOptions.end(),
                             {"-tls-cert", serverCert, "-tls-key", serverKey});
      proxyOptions = {"-cacert", caFile};
    }
    const int port = startProxy(startRegistry(registryOptions), proxyOptions);
    ASSERT_NE(port, 0) << failure;
    // The port is known only once the proxy runs, so the table holds PORT until then. Text without
    // it, such as an empty host, comes back unchanged.
    auto withPort = [port](std::string text) {
      const std::size_t at = text.find("PORT");
      return at == std::string::npos ? text : text.replace(at, 4, std::to_string(port));
    };
    for (const Client& c : clients) {
      SCOPED_TRACE(c.name);
      const std::string origin = withPort(c.origin);
      const std::string hostLine = c.host.empty() ? "" : "Host: " + withPort(c.host) + "\r\n";
      // The request for `url`, which must name slp as this client knows it.
      auto follow = [&](const std::string& method, const std::string& url,
                        const std::string& data) {
        EXPECT_EQ(url.substr(0, origin.size()), origin) << url;
        // The slash matters: an origin ending in port 8080 is also a prefix of one ending in
        // 80801. The empty result makes the caller's next check fail, and keeps substr from
        // cutting up a foreign URL.
        if (url.rfind(origin + "/", 0) != 0) return std::string();
        return request(port, method + " " + url.substr(origin.size()) + " HTTP/" + c.version +
                                 "\r\n" + hostLine + "Content-Length: " +
                                 std::to_string(data.size()) + "\r\n\r\n" + data);
      };
      const std::string started = follow("POST", origin + "/v2/team/app/blobs/uploads/", "");
      ASSERT_NE(started.find(" 201 "), std::string::npos) << started;
      // Each step goes where the previous answer pointed: the POST names the upload, the PUT
      // completes it, and the Location of that answer is where the blob is read back.
      const std::string stored = follow("PUT", locationOf(started) + "?digest=" + digest, blob);
      ASSERT_NE(stored.find(" 201 "), std::string::npos) << stored;
      const std::string read = follow("GET", locationOf(stored), "");
      // A plain comparison, so that a mismatch prints the start of the response and not 300000
      // bytes of blob.
      EXPECT_TRUE(body(read) == blob) << read.substr(0, 300);
    }
    proxy.reset();
    registry.reset();
  }
}

TEST_F(EmulatorTest, StoppedRegistryGives502) {
  const int port = startProxy(startRegistry({}), {});
  ASSERT_NE(port, 0) << failure;
  // Stopped only now because the proxy contacts the registry during start-up and would not come up
  // without it.
  registry.reset();
  const std::string response = request(port, "GET /anything HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(response.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << response;
  EXPECT_EQ(body(response), "proxy failed sending request");
}

}  // namespace
