// The registry emulator as a program: started as a child process, its port
// read from its standard output, driven over HTTP and HTTPS with the
// proxy's own records, Base64 and RSA-OAEP decryption.
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "auth/authentication/authenticators/sessions/types/auth_payload.hpp"
#include "cent_common/exchange.hpp"
#include "child_process.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/rsa.hpp"
#include "platform/json/read.hpp"
#include "test_keys.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace crypto = platform::crypto;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKeyId = "key-1";

// Expects one whole gzip stream and returns its plain bytes. Errors are reported through
// expectations rather than thrown, so a bad stream still returns whatever was inflated before the
// error.
std::string gunzip(std::string_view compressed) {
  z_stream z{};
  // 15 is zlib's largest window and the added 16 asks for a gzip wrapper alone, so a zlib or raw
  // deflate body fails here even if its data is sound.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  // Z_OK only means that progress was made. A truncated stream runs out of input and gets
  // Z_BUF_ERROR on the next call, which ends the loop and then fails the check for Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced; the last
    // round rarely fills the buffer.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a child process is told to open it.
void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The emulator running as a child process. Its standard error goes to a
// log file, so that what ChildProcess reads is its standard output alone.
class Emulator {
 public:
  // Blocks until the emulator has printed a whole line, or for 30 seconds. A port other than 0
  // therefore means that the emulator has announced itself and a Client can be pointed at it.
  Emulator(const std::vector<std::string>& arguments, const std::string& logFile)
      : logFile_(logFile), child_(command(arguments, logFile), {}) {
    // The shell command swaps the streams, so what arrives here as standard error is the
    // emulator's standard output. The wait sits in the body because its callback writes stdout_,
    // which is constructed after child_.
    child_.WaitForStderr(
        [this](const std::string& out) {
          stdout_ = out;
          return out.find('\n') != std::string::npos;
        },
        30s);
    std::smatch m;
    // The line feed is part of the pattern so that a line cut short by the timeout cannot match:
    // "...:80" might be the start of "...:8080". Without a match, scheme_ stays empty and port_
    // stays 0.
    if (std::regex_search(stdout_, m,
                          std::regex("^registry-emulator listening on (https?)://127\\.0\\.0\\.1:"
                                     "([0-9]+)\n"))) {
      scheme_ = m[1];
      port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    }
  }

  // 0 when the listening line never came.
  std::uint16_t port() const { return port_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& firstOutput() const { return stdout_; }
  // Reads the file anew on each call, so lines logged since the last call are seen.
  std::string log() const { return test_support::ReadFile(logFile_); }

 private:
  // Builds the argument vector for a shell that sets up the redirections and then becomes the
  // emulator. The log path is pasted between double quotes in the script, so it must hold no
  // character that the shell treats specially there; the arguments are passed separately and need
  // no quoting.
  static std::vector<std::string> command(const std::vector<std::string>& arguments,
                                          const std::string& logFile) {
    // The program after the script becomes $0 and the arguments become "$@". Redirections apply
    // from left to right: standard output first joins the pipe on descriptor 2, then descriptor 2
    // alone moves to the log. In the other order both would end up in the log. With exec the
    // emulator takes over the shell's process, so the child being managed is the emulator itself.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "exec \"$0\" \"$@\" 1>&2 2>>\"" + logFile + "\"", REGISTRY_EMULATOR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  std::string logFile_;
  test_support::ChildProcess child_;
  std::string stdout_;
  std::string scheme_;
  std::uint16_t port_ = 0;
};

// The outcome of one Client::Send. The status is kept apart from the message because a
// default-constructed Beast response already reads 200, which would make a failed exchange look
// like a success.
struct Reply {
  int status = 0;     // 0: no response, see error
  std::string error;  // of the connection or the exchange
  http::response<http::string_body> message;

  const std::string& body() const { return message.body(); }
  // A missing field and an empty one both come back as "". The name is matched without regard to
  // case.
  std::string field(std::string_view name) const {
    const auto it = message.find(name);
    return it == message.end() ? std::string() : std::string(it->value());
  }
};

// A synchronous HTTP/1.1 client on one persistent connection, opened again
// when the server closed it.
class Client {
 public:
  // Opens nothing yet; the first Send connects. A null `tls` means plain HTTP, otherwise the
  // context decides which authorities are trusted and which client certificate is shown.
  explicit Client(std::uint16_t port, std::shared_ptr<ssl::context> tls = nullptr)
      : port_(port), tls_(std::move(tls)) {}

  // Connections opened so far.
  int connections() const { return connections_; }

  // Connects if needed, sends one request and reads its whole reply. A failure at any stage comes
  // back as status 0 with the error text, and the request is not sent again; the next Send starts
  // on a new connection.
  Reply Send(http::verb method, const std::string& target, std::string body = {},
             const Fields& fields = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    // An empty value leaves the field out, the Host included.
    for (const auto& [name, value] : fields) {
      if (value.empty()) {
        request.erase(name);
      } else {
        // set replaces what is there, so a Host among `fields` takes the place of the default
        // above, and the last of several entries with one name wins.
        request.set(name, value);
      }
    }
    request.body() = std::move(body);
    // prepare_payload measures the body, so it has to follow the assignment. PUT and POST go
    // through it even when empty, to announce a Content-Length of 0, while a bodiless GET, HEAD or
    // DELETE carries no length.
    if (!request.body().empty() || method == http::verb::put || method == http::verb::post) {
      request.prepare_payload();
    }
    Reply reply;
    beast::error_code ec;
    // At most one of the two streams is set, and a set one stands for an open connection.
    if (!plain_ && !secure_) connect(ec);
    if (!ec) {
      if (secure_) {
        roundTrip(*secure_, request, reply, ec);
      } else {
        roundTrip(*plain_, request, reply, ec);
      }
    }
    // A failed connect or handshake leaves its stream object behind. Without close() the next Send
    // would take it for an open connection and write to it.
    if (ec) {
      reply.status = 0;
      reply.error = ec.message();
      close();
    }
    return reply;
  }

 private:
  // Sets plain_ or secure_ according to tls_. The counter goes up before the outcome is known, so
  // failed attempts count too.
  void connect(beast::error_code& ec) {
    ++connections_;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
    if (!tls_) {
      plain_ = std::make_unique<beast::tcp_stream>(io_);
      plain_->connect(endpoint, ec);
      return;
    }
    secure_ = std::make_unique<ssl::stream<beast::tcp_stream>>(io_, *tls_);
    secure_->next_layer().connect(endpoint, ec);
    if (ec) return;
    secure_->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    secure_->handshake(ssl::stream_base::client, ec);
  }

  // Drops the connection without a TLS shutdown. The buffer is emptied as well, because bytes left
  // from the old connection would otherwise be parsed as the start of the next reply.
  void close() {
    plain_.reset();
    secure_.reset();
    buffer_.clear();
  }

  // A template because the plain and the TLS stream share no base class. It may destroy the very
  // stream it was given, see its last line.
  template <class Stream>
  void roundTrip(Stream& stream, const http::request<http::string_body>& request, Reply& reply,
                 beast::error_code& ec) {
    http::write(stream, request, ec);
    if (ec) return;
    http::response_parser<http::string_body> parser;
    // 64 MiB instead of Beast's default of 8 MiB for responses. A longer body ends in an error,
    // and so in status 0.
    parser.body_limit(64 << 20);
    // A reply to HEAD announces the length of a body that never follows. Without skip the read
    // would wait for those bytes.
    parser.skip(request.method() == http::verb::head);
    // A read may take in more than one message's bytes, which is why buffer_ belongs to the
    // connection and not to this call.
    http::read(stream, buffer_, parser, ec);
    if (ec) return;
    reply.message = parser.release();
    reply.status = reply.message.result_int();
    // When the server announces that it will close, the connection is dropped now and the next
    // Send opens another. This destroys `stream`, so nothing after it may use the reference; the
    // reply has already been moved out.
    if (!reply.message.keep_alive()) close();
  }

  // Declared before the streams so that it is destroyed after them, as they depend on it.
  asio::io_context io_;
  std::uint16_t port_;
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<ssl::stream<beast::tcp_stream>> secure_;
  beast::flat_buffer buffer_;
  int connections_ = 0;
};

// Gives each test its own directory, with the RSA key in a file for the emulator and in memory for
// the test, plus the steps of the login exchange. The steps are separate functions so that a test
// can also take them out of order or with wrong values.
class EmulatorTest : public ::testing::Test {
 protected:
  // The two halves must come from the same DER: the emulator enciphers the secret for the key in
  // keyFile_, and secretOf deciphers it with privateKey_. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    const std::string der = crypto_test::TraditionalDer(crypto_test::TwoPrimeKey().get());
    auto key = crypto::DecodePKCS1PrivateKey(der);
    ASSERT_TRUE(key.Ok()) << key.Err().Text();
    privateKey_ = *key;
    keyFile_ = dir_.path() + "/api-key.pem";
    writeFile(keyFile_, crypto_test::Pem("RSA PRIVATE KEY", der));
  }

  std::unique_ptr<Emulator> start(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"-key-id", kKeyId, "-key-file", keyFile_};
    arguments.insert(arguments.end(), more.begin(), more.end());
    // The number gives each emulator of a test its own log (emulator1.log, emulator2.log). Since
    // logs are appended to, a shared one would let a search in a later case find a line from an
    // earlier case.
    auto emulator = std::make_unique<Emulator>(
        arguments, dir_.path() + "/emulator" + std::to_string(++started_) + ".log");
    EXPECT_NE(emulator->port(), 0) << emulator->firstOutput() << emulator->log();
    return emulator;
  }

  // The hand request's reply for `keyId`.
  static Reply hand(Client& client, const std::string& keyId) {
    return client.Send(http::verb::post, "/tap/v1/hand",
                       cent_common::Encode(cent_common::HandReqPayload{keyId}),
                       {{"Content-Type", "application/json"}});
  }

  // The secret deciphered from a hand reply, as the proxy does it.
  std::string secretOf(const Reply& handReply) {
    // The reply's body is the Base64 text of an RSA-OAEP ciphertext. On a failure the empty string
    // goes back, after an expectation has recorded the cause.
    auto ciphertext = crypto::DecodeBase64(handReply.body());
    EXPECT_TRUE(ciphertext.Ok()) << handReply.body();
    if (!ciphertext.Ok()) return "";
    auto secret = crypto::DecryptOAEP(privateKey_, *ciphertext);
    EXPECT_TRUE(secret.Ok()) << secret.Err().Text();
    return secret.Ok() ? *secret : "";
  }

  // Returns the reply unjudged, since callers use it for guesses that must be refused as well as
  // for the right secret.
  static Reply shake(Client& client, const std::string& keyId, const std::string& secret) {
    return client.Send(http::verb::post, "/tap/v1/shake",
                       cent_common::Encode(cent_common::ShakeReqPayload{keyId, secret}),
                       {{"Content-Type", "application/json"}});
  }

  // The session token after a whole exchange; empty when it failed.
  std::string login(Client& client) {
    // Three steps that build on each other: hand fetches the enciphered secret, secretOf opens it,
    // shake trades it for a session. The bearer token is not taken from the reply as it stands; it
    // is the Base64 of the session record encoded again.
    const Reply handReply = hand(client, kKeyId);
    EXPECT_EQ(handReply.status, 200) << handReply.error << handReply.body();
    const Reply shakeReply = shake(client, kKeyId, secretOf(handReply));
    EXPECT_EQ(shakeReply.status, 200) << shakeReply.body();
    auto response = cent_common::DecodeShakeResp(shakeReply.body());
    if (!response.Ok()) return "";
    auto session = types::AuthPayloadFromData(response->Data);
    if (!session.Ok() || session->Token.empty()) return "";
    return crypto::EncodeBase64(types::Encode(*session));
  }

  static Fields bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  test_support::TempDir dir_;
  std::string keyFile_;
  crypto::RsaPrivateKey privateKey_;
  int started_ = 0;
};

TEST_F(EmulatorTest, TheExchangeYieldsATokenThatOpensTheRegistry) {
  auto emulator = start();
  ASSERT_EQ(emulator->scheme(), "http");
  Client client(emulator->port());

  // An unknown key id is turned away at the first step, before any secret is issued.
  EXPECT_EQ(hand(client, "key-2").status, 401);

  const Reply handReply = hand(client, kKeyId);
  ASSERT_EQ(handReply.status, 200) << handReply.body();
  const std::string secret = secretOf(handReply);
  ASSERT_FALSE(secret.empty());

  // One character too many is enough for a refusal, and the refusal must be a JSON object with an
  // "error" member.
  const Reply wrong = shake(client, kKeyId, secret + "x");
  EXPECT_EQ(wrong.status, 401);
  auto wrongBody = platform::json::Read(wrong.body());
  ASSERT_TRUE(wrongBody.Ok()) << wrong.body();
  EXPECT_TRUE(wrongBody->is_object() && wrongBody->as_object().contains("error")) << wrong.body();

  // The wrong guess did not use the secret up; the right one does.
  const Reply right = shake(client, kKeyId, secret);
  ASSERT_EQ(right.status, 200) << right.body();
  // The same secret that has just worked is refused now: a successful shake uses it up.
  EXPECT_EQ(shake(client, kKeyId, secret).status, 401);

  auto response = cent_common::DecodeShakeResp(right.body());
  ASSERT_TRUE(response.Ok()) << right.body();
  auto session = types::AuthPayloadFromData(response->Data);
  ASSERT_TRUE(session.Ok()) << session.Err().Text();
  EXPECT_EQ(session->UserName, kKeyId);
  const std::string token = crypto::EncodeBase64(types::Encode(*session));

  const Reply status = client.Send(http::verb::get, "/registry/status", "", bearer(token));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body(), "ok");

  // The encoded record ends in a line feed. Dropping that one byte leaves the session's values
  // intact, yet the token must be refused, so the comparison covers the exact bytes.
  std::string withoutLineFeed = types::Encode(*session);
  withoutLineFeed.pop_back();
  // Each case alters one thing about a request that has just succeeded. The session never opened
  // keeps the real key id and SessionId and changes only the value between them.
  struct Case {
    const char* name;
    Fields fields;
  } refused[] = {
      {"no token", {}},
      {"another scheme", {{"Authorization", "Basic " + token}}},
      {"a session never opened",
       bearer(crypto::EncodeBase64(types::Encode({kKeyId, "0123", session->SessionId})))},
      {"the record without its line feed", bearer(crypto::EncodeBase64(withoutLineFeed))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Reply reply = client.Send(http::verb::get, "/registry/status", "", c.fields);
    EXPECT_EQ(reply.status, 401);
    // rfind with position 0 tests for a prefix. A missing field reads as "" and gives npos, so it
    // fails the check too.
    EXPECT_EQ(reply.field("WWW-Authenticate").rfind("Bearer", 0), 0u)
        << reply.field("WWW-Authenticate");
  }
  EXPECT_NE(emulator->log().find("GET /registry/status 200"), std::string::npos) << emulator->log();
}

TEST_F(EmulatorTest, BlobsRoundTripWholeRangedAndCompressed) {
  // 5 << 20 is 5242880 bytes, the figure expected after "in=" in the log line at the end of the
  // loop.
  const std::string blob = test_support::PatternBytes(0, 5 << 20);
  const std::string digest = test_support::Sha256Hex(blob);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"in memory", {"-gzip"}},
      {"in a directory", {"-gzip", "-data-dir", dir_.path() + "/blobs"}},
  };
  // The same steps run against both kinds of storage, so the expected replies must not depend on
  // where blobs are kept. Each case starts its own emulator and needs its own login.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emulator = start(c.arguments);
    Client client(emulator->port());
    const Fields auth = bearer(login(client));
    auto with = [&auth](Fields more) {
      more.insert(more.end(), auth.begin(), auth.end());
      return more;
    };

    const Reply put = client.Send(http::verb::put, "/v2/blobs/one", blob, auth);
    ASSERT_EQ(put.status, 201) << put.body();
    EXPECT_EQ(put.field("Digest"), "sha256=" + digest);
    EXPECT_EQ(put.field("Content-Length"), "0");

    // The emulator runs with -gzip, but this request has no Accept-Encoding, so the body must come
    // back uncompressed. Comparing size and digest keeps megabytes of blob out of a failure
    // message.
    const Reply get = client.Send(http::verb::get, "/v2/blobs/one", "", auth);
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body().size(), blob.size());
    EXPECT_EQ(test_support::Sha256Hex(get.body()), digest);
    EXPECT_EQ(get.field("Content-Type"), "application/octet-stream");

    const Reply gzipped =
        client.Send(http::verb::get, "/v2/blobs/one", "", with({{"Accept-Encoding", "gzip"}}));
    ASSERT_EQ(gzipped.status, 200);
    EXPECT_EQ(gzipped.field("Content-Encoding"), "gzip");
    EXPECT_EQ(test_support::Sha256Hex(gunzip(gzipped.body())), digest);

    // Both ends of a byte range are inclusive: 1000-1999 is 1999 - 1000 + 1 = 1000 bytes, hence
    // substr(1000, 1000). The figure after the slash is the size of the whole blob.
    const Reply part =
        client.Send(http::verb::get, "/v2/blobs/one", "", with({{"Range", "bytes=1000-1999"}}));
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(part.field("Content-Range"), "bytes 1000-1999/" + std::to_string(blob.size()));
    EXPECT_EQ(part.body(), blob.substr(1000, 1000));

    const Reply head = client.Send(http::verb::head, "/v2/blobs/one", "", auth);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.field("Content-Length"), std::to_string(blob.size()));

    const Reply discarded = client.Send(http::verb::post, "/discard", blob, auth);
    ASSERT_EQ(discarded.status, 200);
    EXPECT_EQ(discarded.body(),
              "{\"bytes\":" + std::to_string(blob.size()) + ",\"sha256\":\"" + digest + "\"}\n");

    // A chunked reply states no length up front, so the size can only be checked on the body
    // received.
    const Reply generated = client.Send(http::verb::get, "/generate/3000001", "", auth);
    ASSERT_EQ(generated.status, 200);
    EXPECT_EQ(generated.field("Transfer-Encoding"), "chunked");
    EXPECT_EQ(generated.body().size(), 3000001u);

    EXPECT_EQ(client.Send(http::verb::delete_, "/v2/blobs/one", "", auth).status, 204);
    EXPECT_EQ(client.Send(http::verb::get, "/v2/blobs/one", "", auth).status, 404);
    EXPECT_NE(emulator->log().find("PUT /v2/blobs/one 201 in=5242880 out=0"), std::string::npos)
        << emulator->log();
  }
}

TEST_F(EmulatorTest, AbsoluteUrlsNameTheSchemeAndTheHostTheRequestSent) {
  test_support::TestCa ca;
  const test_support::Identity server = ca.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
  const std::string caPem = test_support::CertificatePem(ca.identity().certificate.get());
  writeFile(dir_.path() + "/server.pem", test_support::CertificatePem(server.certificate.get()));
  writeFile(dir_.path() + "/server-key.pem", test_support::PrivateKeyPem(server.key.get()));
  auto trusting = std::make_shared<ssl::context>(ssl::context::tls_client);
  trusting->add_certificate_authority(asio::buffer(caPem));
  // A client context does not check the peer unless told to; without this line the TLS case would
  // pass with any certificate.
  trusting->set_verify_mode(ssl::verify_peer);
  const std::vector<std::string> tls = {"-tls-cert", dir_.path() + "/server.pem", "-tls-key",
                                        dir_.path() + "/server-key.pem"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // The host must come back exactly as sent, capitals and port included, even if it is not the
  // emulator's own. Without a Host there is nothing to build an absolute URL from, so the path
  // alone is expected despite -absolute-urls.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string host;      // empty: no Host field
    std::string location;  // PORT: the emulator's
  } cases[] = {
      {"relative by default", {}, "registry.example:8443", "/v2/app/blobs/uploads/"},
      {"plain",
       {"-absolute-urls"},
       "127.0.0.1:PORT",
       "http://127.0.0.1:PORT/v2/app/blobs/uploads/"},
      {"another host",
       {"-absolute-urls"},
       "Registry.Example:8443",
       "http://Registry.Example:8443/v2/app/blobs/uploads/"},
      {"TLS", plus({"-absolute-urls"}, tls), "127.0.0.1:PORT",
       "https://127.0.0.1:PORT/v2/app/blobs/uploads/"},
      {"no Host", {"-absolute-urls"}, "", "/v2/app/blobs/uploads/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emulator = start(c.arguments);
    const std::string port = std::to_string(emulator->port());
    auto withPort = [&port](std::string text) {
      const std::size_t at = text.find("PORT");
      return at == std::string::npos ? text : text.replace(at, 4, port);
    };
    Client client(emulator->port(), emulator->scheme() == "https" ? trusting : nullptr);
    Fields fields = bearer(login(client));
    // Added after the login, which therefore uses the default Host. An empty value makes Send
    // leave the field out.
    fields.emplace_back("Host", withPort(c.host));
    // The query is the request's own, not part of the blob's name.
    const Reply posted =
        client.Send(http::verb::post, "/v2/app/blobs/uploads/?from=x", "part", fields);
    ASSERT_EQ(posted.status, 201) << posted.body();
    EXPECT_EQ(posted.field("Location"), withPort(c.location));
    // Goes to the path without the query and must yield the same Location as the POST. The GET
    // after it finds "whole", not the earlier "part".
    const Reply put = client.Send(http::verb::put, "/v2/app/blobs/uploads/", "whole", fields);
    EXPECT_EQ(put.field("Location"), withPort(c.location));
    EXPECT_EQ(client.Send(http::verb::get, "/v2/app/blobs/uploads/", "", fields).body(), "whole");
  }
}

// Two requests pass and the third is refused; the login itself costs no use. The count belongs to
// the token, so a new login on the same connection works again.
TEST_F(EmulatorTest, ATokenRunsOutAfterItsUses) {
  auto emulator = start({"-token-uses", "2"});
  Client client(emulator->port());
  const Fields first = bearer(login(client));
  EXPECT_EQ(client.Send(http::verb::get, "/registry/status", "", first).status, 200);
  EXPECT_EQ(client.Send(http::verb::get, "/registry/status", "", first).status, 200);
  EXPECT_EQ(client.Send(http::verb::get, "/registry/status", "", first).status, 401);
  const Fields second = bearer(login(client));
  EXPECT_EQ(client.Send(http::verb::get, "/registry/status", "", second).status, 200);
}

TEST_F(EmulatorTest, MemoryBoundRefusesWithoutLosingTheConnection) {
  auto emulator = start({"-max-memory", "1MiB"});
  Client client(emulator->port());
  const Fields auth = bearer(login(client));
  // 600 << 10 is 614400 bytes. One piece fits into 1 MiB (1048576), two (1228800) do not, so /b
  // can be stored only after /a is gone. The 2 MiB body could not fit even into an empty store.
  const std::string piece(600 << 10, 'x');

  EXPECT_EQ(client.Send(http::verb::put, "/big", std::string(2 << 20, 'x'), auth).status, 507);
  EXPECT_EQ(client.Send(http::verb::put, "/a", piece, auth).status, 201);
  EXPECT_EQ(client.Send(http::verb::put, "/b", piece, auth).status, 507);
  EXPECT_EQ(client.Send(http::verb::delete_, "/a", "", auth).status, 204);
  EXPECT_EQ(client.Send(http::verb::put, "/b", piece, auth).status, 201);
  EXPECT_EQ(client.Send(http::verb::get, "/b", "", auth).body(), piece);
  // Refused bodies were read to their end, so every request, the exchange
  // included, went over the first connection.
  EXPECT_EQ(client.connections(), 1);
}

TEST_F(EmulatorTest, TlsWithClientCertificates) {
  test_support::TestCa ca;
  const test_support::Identity server = ca.Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"});
  // Issued by the same authority as the server's certificate, so ca.pem serves both for -client-ca
  // and for the client's own check of the server.
  const test_support::Identity user = ca.Issue("registry client", {}, {}, /*server=*/false);
  const std::string caPem = test_support::CertificatePem(ca.identity().certificate.get());
  writeFile(dir_.path() + "/server.pem", test_support::CertificatePem(server.certificate.get()));
  writeFile(dir_.path() + "/server-key.pem", test_support::PrivateKeyPem(server.key.get()));
  writeFile(dir_.path() + "/ca.pem", caPem);

  auto emulator = start({"-tls-cert", dir_.path() + "/server.pem", "-tls-key",
                         dir_.path() + "/server-key.pem", "-client-ca", dir_.path() + "/ca.pem"});
  ASSERT_EQ(emulator->scheme(), "https");

  // Builds a new context on each call. The client certificate is added to one of them only, so the
  // refused case trusts the server but has nothing to show.
  auto trusting = [&caPem] {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->add_certificate_authority(asio::buffer(caPem));
    context->set_verify_mode(ssl::verify_peer);
    return context;
  };
  auto withCertificate = trusting();
  const std::string userPem = test_support::CertificatePem(user.certificate.get());
  const std::string userKeyPem = test_support::PrivateKeyPem(user.key.get());
  withCertificate->use_certificate(asio::buffer(userPem), ssl::context::pem);
  withCertificate->use_private_key(asio::buffer(userKeyPem), ssl::context::pem);

  Client client(emulator->port(), withCertificate);
  const std::string token = login(client);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(client.Send(http::verb::get, "/registry/status", "", bearer(token)).status, 200);

  // Both cases send the token that has just been accepted, so only the connection can be the
  // reason for the refusal. A null context makes Client speak plain HTTP to the TLS port.
  struct Case {
    const char* name;
    std::shared_ptr<ssl::context> tls;
  } refused[] = {
      {"no client certificate", trusting()},
      {"plain HTTP", nullptr},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Client other(emulator->port(), c.tls);
    const Reply reply = other.Send(http::verb::get, "/registry/status", "", bearer(token));
    // Status 0 means that no HTTP response came at all. The check leaves open at which step it
    // failed: in TLS 1.3 a client can finish its handshake before the server rejects the missing
    // certificate, and then sees the error only on a later write or read.
    EXPECT_EQ(reply.status, 0) << reply.body();
  }
  EXPECT_NE(emulator->log().find("TLS handshake failed"), std::string::npos) << emulator->log();
}

TEST_F(EmulatorTest, StartUpFailuresExplainThemselves) {
  writeFile(dir_.path() + "/not-a-key.pem", "no PEM here\n");
  // The exit code tells the kinds of ending apart: 0 for help, 2 for a faulty command line, 1 for
  // a file that is missing or holds no usable data. Messages are matched as substrings.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {"help", {"-help"}, 0, "-token-uses"},
      {"no key id", {"-key-file", keyFile_}, 2, "registry-emulator: -key-id is required\n"},
      {"missing key file",
       {"-key-id", kKeyId, "-key-file", dir_.path() + "/none.pem"},
       1,
       "registry-emulator: cannot read " + dir_.path() + "/none.pem\n"},
      {"no key in the file",
       {"-key-id", kKeyId, "-key-file", dir_.path() + "/not-a-key.pem"},
       1,
       "not-a-key.pem: no PEM data found\n"},
      {"certificate file missing",
       {"-key-id", kKeyId, "-key-file", keyFile_, "-tls-cert", dir_.path() + "/none.pem",
        "-tls-key", dir_.path() + "/none.pem"},
       1,
       "none.pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {REGISTRY_EMULATOR};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // Runs the program directly, without Emulator's shell, so standard output and standard error
    // keep their usual places. Each case must end by itself and never announce a port.
    const test_support::Finished finished = test_support::Run(argv, {});
    EXPECT_EQ(finished.exitCode, c.exitCode);
    EXPECT_NE(finished.err.find(c.message), std::string::npos) << finished.err;
    EXPECT_EQ(finished.out.find("listening"), std::string::npos) << finished.out;
  }
}

}  // namespace
