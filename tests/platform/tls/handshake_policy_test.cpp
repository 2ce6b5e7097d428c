// The handshake the HTTP client makes over TLS, seen from a server: what
// the ClientHello offers, when a client certificate is presented, and what
// happens when a server asks to renegotiate.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "handshake_server.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tls/client_context.hpp"
#include "platform/tls/handshake_policy.hpp"
#include "test_pki.hpp"

namespace platform::tls {
namespace {

using test_support::TestCa;
using tls_testing::Connection;
using tls_testing::HandshakeServer;
using tls_testing::HandshakeServerOptions;

struct Outcome {
  std::string error;  // "" when the call succeeded
  std::string body;
};

// Makes one GET with a fresh client and transport and blocks in RunSync until it ends. A failed
// request and a failed read of the body both end up in error, with body left empty, so callers can
// judge success by error alone.
Outcome Get(const std::string& url, ClientSettings settings) {
  http::TransportOptions options;
  options.tls = std::move(settings);
  auto client = std::make_shared<http::Client>(std::make_shared<http::Transport>(std::move(options)),
                                               http::ClientOptions{});
  // The lambda captures nothing and takes client and url as parameters: these are copied into the
  // coroutine frame, whereas captures would live in the lambda object, which may be gone when the
  // coroutine resumes.
  return runtime::RunSync([](std::shared_ptr<http::Client> c, std::string u) -> boost::asio::awaitable<Outcome> {
    auto response = co_await c->Get(u);
    if (!response) co_return Outcome{response.Err().Text(), ""};
    auto body = co_await http::ReadAll(*response->body);
    // Closed before the result is examined, so that a failed read closes the body as well.
    response->body->Close();
    if (!body) co_return Outcome{body.Err().Text(), ""};
    co_return Outcome{"", *body};
  }(client, url));
}

// IANA code points of the suites, groups and versions the client offers.
constexpr std::uint16_t TLS_AES_128_GCM_SHA256 = 0x1301, TLS_AES_256_GCM_SHA384 = 0x1302,
                        TLS_CHACHA20_POLY1305_SHA256 = 0x1303;
constexpr std::uint16_t ECDHE_RSA_AES128_GCM = 0xc02f, ECDHE_ECDSA_AES128_GCM = 0xc02b,
                        ECDHE_RSA_AES256_GCM = 0xc030, ECDHE_ECDSA_AES256_GCM = 0xc02c,
                        ECDHE_RSA_CHACHA20 = 0xcca8, ECDHE_ECDSA_CHACHA20 = 0xcca9,
                        ECDHE_RSA_AES128_CBC = 0xc013, ECDHE_ECDSA_AES128_CBC = 0xc009,
                        ECDHE_RSA_AES256_CBC = 0xc014, ECDHE_ECDSA_AES256_CBC = 0xc00a,
                        RSA_AES128_GCM = 0x009c, RSA_AES256_GCM = 0x009d, RSA_AES128_CBC = 0x002f,
                        RSA_AES256_CBC = 0x0035;
// Not a suite: the client's promise of secure renegotiation (RFC 5746).
constexpr std::uint16_t kRenegotiationScsv = 0x00ff;

// The full offer in order, without the renegotiation marker. With AES hardware the AES-GCM suites
// of TLS 1.2 stand ahead of ChaCha20; without it ChaCha20 leads in both versions, and the four GCM
// suites go from both 128-bit ones first to both RSA ones first. The CBC and plain RSA suites
// follow in the same order either way.
std::vector<std::uint16_t> ExpectedSuites(bool aes) {
  std::vector<std::uint16_t> suites =
      aes ? std::vector<std::uint16_t>{TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256, TLS_AES_256_GCM_SHA384,
                                       ECDHE_RSA_AES128_GCM, ECDHE_ECDSA_AES128_GCM, ECDHE_RSA_AES256_GCM,
                                       ECDHE_ECDSA_AES256_GCM, ECDHE_RSA_CHACHA20, ECDHE_ECDSA_CHACHA20}
          : std::vector<std::uint16_t>{TLS_CHACHA20_POLY1305_SHA256, TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
                                       ECDHE_RSA_CHACHA20, ECDHE_ECDSA_CHACHA20, ECDHE_RSA_AES128_GCM,
                                       ECDHE_RSA_AES256_GCM, ECDHE_ECDSA_AES128_GCM, ECDHE_ECDSA_AES256_GCM};
  suites.insert(suites.end(), {ECDHE_RSA_AES128_CBC, ECDHE_ECDSA_AES128_CBC, ECDHE_RSA_AES256_CBC,
                               ECDHE_ECDSA_AES256_CBC, RSA_AES128_GCM, RSA_AES256_GCM, RSA_AES128_CBC,
                               RSA_AES256_CBC});
  return suites;
}

TEST(HandshakePolicyTest, ClientHello) {
  TestCa ca;
  // The certificate covers both the name and the address, so the two cases differ only in the
  // server name indication.
  HandshakeServer server({.identity = ca.Issue("server", {"localhost"}, {"127.0.0.1"})});
  ClientSettings settings;
  settings.trustPool = ca.TrustStore();
  const struct {
    std::string host;
    std::string serverName;  // sent as server name indication
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const Outcome outcome = Get(server.Url(c.host), settings);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.body, "ok");
    // The server's records accumulate over the cases, so each case waits for one more and finds
    // its own at the back.
    const auto connections = server.WaitFor(++served);
    ASSERT_EQ(connections.size(), served);
    const auto& hello = connections.back().hello;
    EXPECT_EQ(connections.back().clientHellos, 1);
    // TLS 1.3 keeps TLS 1.2's number, 0x0303, in the old version field; the versions really
    // offered, 1.3 before 1.2, are in the extension.
    EXPECT_EQ(hello.legacyVersion, 0x0303u);
    EXPECT_EQ(hello.supportedVersions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
    // TLS 1.3 suites come first: OpenSSL always puts them there.
    std::vector<std::uint16_t> expected = ExpectedSuites(HasAesHardware());
    // The marker follows the real suites on the wire, so it goes last in the expected list.
    expected.push_back(kRenegotiationScsv);
    EXPECT_EQ(hello.cipherSuites, expected) << "AES hardware: " << HasAesHardware();
    // x25519, secp256r1, secp384r1, secp521r1; one key share, x25519.
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018, 0x0019}));
    EXPECT_EQ(hello.keyShares, (std::vector<std::uint16_t>{0x001d}));
    EXPECT_FALSE(hello.Has(TLSEXT_TYPE_application_layer_protocol_negotiation));
    EXPECT_FALSE(hello.Has(TLSEXT_TYPE_session_ticket));
    EXPECT_FALSE(hello.Has(TLSEXT_TYPE_psk));
    EXPECT_EQ(hello.Has(TLSEXT_TYPE_server_name), !c.serverName.empty());
    EXPECT_EQ(hello.serverName, c.serverName);
  }
}

TEST(HandshakePolicyTest, SuiteOrderOfEitherProcessor) {
  // Whichever order this machine takes is also checked on the wire above.
  const struct {
    bool aes;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aes ? "AES hardware" : "no AES hardware");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_FALSE(ApplyHandshakePolicy(ctx.get(), c.aes));
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // The stack belongs to the caller but the ciphers in it stay with OpenSSL, so only the stack
    // is freed below. The renegotiation marker is no cipher and does not show up here, unlike in
    // the ClientHello test.
    STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl.get());
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i)
      ids.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(offered, i)));
    sk_SSL_CIPHER_free(offered);
    EXPECT_EQ(ids, ExpectedSuites(c.aes));
  }
}

TEST(HandshakePolicyTest, ServersOlderThanTls12AreRefused) {
  TestCa ca;
  HandshakeServer server({.identity = ca.Issue("server", {}, {"127.0.0.1"}),
                          .maxVersion = TLS1_1_VERSION,
                          .legacyVersions = true});
  ClientSettings settings;
  settings.trustPool = ca.TrustStore();
  const std::string url = server.Url("127.0.0.1");
  const Outcome outcome = Get(url, settings);
  // rfind at position 0 is a prefix test: the wording after "tls: " is left open.
  EXPECT_EQ(outcome.error.rfind("Get \"" + url + "\": tls: ", 0), 0u) << outcome.error;
  const auto connections = server.WaitFor(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_FALSE(connections[0].handshakeDone);
  // The server is the side that notices: the client offers nothing below TLS 1.2 and the server
  // speaks nothing above 1.1, so it finds no common version.
  EXPECT_EQ(connections[0].error, "unsupported protocol");
}

TEST(HandshakePolicyTest, ClientCertificateOnlyWhenTheRequestFitsIt) {
  TestCa ca;
  TestCa clientCa("client CA");
  TestCa stranger("stranger CA");
  const auto clientCert = clientCa.Issue("client", {}, {}, false);  // an EC P-256 key
  // A certificate that does not fit the request is withheld and the handshake goes on without one.
  // That succeeds where the server only asks and fails where it demands, so the stranger CA alone
  // gives succeeds true in the fourth case and false in the last. An EC key cannot make the RSA
  // signatures of the sixth case, so nothing is presented there either.
  const struct {
    const char* name;
    bool present;            // the client has a certificate configured
    bool require;            // the server demands one, else only asks
    std::vector<std::shared_ptr<X509>> named;  // authorities in the request
    std::string algorithms;  // signature algorithms the server takes
    bool succeeds;
    bool presented;          // the server received the certificate
  } cases[] = {
      {"demanded, configured", true, true, {clientCa.identity().certificate}, "", true, true},
      {"demanded, none configured", false, true, {clientCa.identity().certificate}, "", false, false},
      {"request names no authority", true, false, {}, "", true, true},
      {"request names another authority", true, false, {stranger.identity().certificate}, "", true, false},
      {"request names it among others", true, false,
       {stranger.identity().certificate, clientCa.identity().certificate}, "", true, true},
      {"request takes RSA signatures only", true, false, {}, "RSA+SHA256:rsa_pss_rsae_sha256", true, false},
      {"demanded, request names another authority", true, true, {stranger.identity().certificate}, "", false,
       false},
  };
  const struct {
    const char* name;
    int version;
  } versions[] = {{"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};
  // The versions differ in when a rejection arrives: in TLS 1.2 it breaks the client's handshake,
  // while in TLS 1.3 the client finishes its side before the server has judged the certificate and
  // learns of it only afterwards.
  for (const auto& v : versions) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.name) + ", " + c.name);
      HandshakeServer server({.identity = ca.Issue("server", {}, {"127.0.0.1"}),
                              .maxVersion = v.version,
                              .requestClientCertificate = true,
                              .requireClientCertificate = c.require,
                              .trustedClientCa = clientCa.identity().certificate,
                              .namedAuthorities = c.named,
                              .clientSignatureAlgorithms = c.algorithms});
      ClientSettings settings;
      settings.trustPool = ca.TrustStore();
      if (c.present) {
        settings.clientChain = {clientCert.certificate};
        settings.clientKey = clientCert.key;
      }
      const Outcome outcome = Get(server.Url("127.0.0.1"), settings);
      EXPECT_EQ(outcome.error.empty(), c.succeeds) << outcome.error;
      const auto connections = server.WaitFor(1);
      ASSERT_FALSE(connections.empty());
      EXPECT_EQ(connections[0].peerCertificate, c.presented) << connections[0].error;
      if (!c.succeeds) {
        // A TLS 1.3 client may already have sent its request when it is rejected; the server must
        // not have read it.
        EXPECT_FALSE(connections[0].requestRead);
      }
    }
  }
}

TEST(HandshakePolicyTest, RenegotiationIsRefused) {
  TestCa ca;
  // TLS 1.3 has no renegotiation, so the server is held to TLS 1.2.
  HandshakeServer server({.identity = ca.Issue("server", {}, {"127.0.0.1"}),
                          .maxVersion = TLS1_2_VERSION,
                          .renegotiate = true});
  ClientSettings settings;
  settings.trustPool = ca.TrustStore();
  const Outcome outcome = Get(server.Url("127.0.0.1"), settings);
  // The answer that follows the HelloRequest is not taken.
  EXPECT_NE(outcome.error, "") << outcome.body;
  const auto connections = server.WaitFor(1);
  ASSERT_FALSE(connections.empty());
  const Connection& first = connections[0];
  EXPECT_TRUE(first.requestRead);
  // Had the client agreed, its second ClientHello would have been counted here.
  EXPECT_EQ(first.clientHellos, 1);
  // Only the first alert is checked; others, such as close_notify, may follow it.
  ASSERT_FALSE(first.alertsReceived.empty());
  EXPECT_EQ(first.alertsReceived[0], std::make_pair(SSL3_AL_WARNING, SSL_AD_NO_RENEGOTIATION));
}

}  // namespace
}  // namespace platform::tls
