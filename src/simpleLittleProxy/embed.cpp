#include "simpleLittleProxy/embed.hpp"

#include <atomic>
#include <optional>

#include "http_clients/api_keys.hpp"
#include "http_clients/factory.hpp"
#include "metrics/counters.hpp"
#include "metrics/observers.hpp"
#include "platform/fmt/fmt.hpp"
#include "platform/http_server/router.hpp"
#include "platform/http_server/server.hpp"
#include "platform/log/log.hpp"
#include "platform/net/splice.hpp"
#include "platform/runtime/thread_spare.hpp"
#include "simpleLittleProxy/client_events.hpp"
#include "simpleLittleProxy/local_urls.hpp"
#include "simpleLittleProxy/loopback_guard.hpp"
#include "simpleLittleProxy/registry_url.hpp"

namespace simpleLittleProxy {

namespace errors = platform::errors;
namespace http = platform::http;
namespace http_server = platform::http_server;
namespace log = platform::log;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kSendFailed = "proxy failed sending request";
constexpr std::string_view kBadRequest = "400 Bad Request";
// One piece of the body copy; memory per request stays at this.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
// A copy buffer up to this size is kept for the next small body.
constexpr std::size_t kKeptCopyBufferBytes = 16 * 1024;
// From this declared size on a body moves through a pipe when it can: a
// pipe costs a few system calls to set up, copying twice costs more.
constexpr std::int64_t kSpliceFromBytes = 256 * 1024;

awaitable<void> answer(http_server::ResponseWriter& w, int status, std::string_view text) {
  // A local client that has gone leaves nobody to tell.
  [[maybe_unused]] auto head = co_await w.WriteHeader(status);
  [[maybe_unused]] auto sent = co_await w.Write(boost::asio::buffer(text.data(), text.size()));
}

awaitable<void> answerSendFailed(http_server::ResponseWriter& w) {
  co_await answer(w, 502, kSendFailed);
}

// The local tool's own body was broken: its fault, answered as the server
// answers a malformed head, and the connection cannot be read on.
awaitable<void> answerMalformedBody(http_server::ResponseWriter& w) {
  w.header().Set("Connection", "close");
  co_await answer(w, 400, kBadRequest);
}

// The local request aimed at the registry: the tool's own header map, body
// and framing. Named fields, so that no empty header map is made first.
http::Request forwardedRequest(http_server::ServerRequest& r, const RegistryOrigin& origin) {
  return http::Request{.method = r.method,
                       .url = RegistryUrl(r.url, origin),
                       .header = r.header,
                       .body = r.body,
                       .contentLength = r.contentLength,
                       .transferEncoding = r.transferEncoding,
                       .trailer = r.trailer,
                       .bodyReusable = false,
                       .host = {}};
}

// The registry's status and fields, moved (not copied) to the local answer,
// with URLs that name the registry turned into ones of `localAuthority`;
// `declared`, what their "Content-Length" declares, binds its framing.
// False when the local server cannot send that status (outside 100-999):
// then nothing has gone out. The status is final: the client passes over
// interim answers.
bool relayHead(http_server::ResponseWriter& w, http::Response& resp, std::int64_t declared,
               const RegistryOrigin& origin, std::string_view localAuthority) {
  RewriteRegistryUrls(*resp.header, origin, localAuthority);
  w.header().TakeAll(*resp.header);
  if (auto bad = w.SetRelayedStatus(resp.statusCode, declared)) {
    log::Errorf("failed proxying response. Error: %s", bad);
    [[maybe_unused]] auto dropped = w.header().Release();
    return false;
  }
  return true;
}

// Moves the body on through `pipe`, in the kernel, for as long as both
// sides can use it: true once the body has ended, false when the rest must
// be copied.
awaitable<errors::Result<bool>> spliceWhileAllowed(http_server::ResponseWriter& w,
                                                   http::BodyReader& body,
                                                   const platform::net::SplicePipe& pipe) {
  while (body.CanSplice() && w.TakesFromPipe()) {
    auto n = co_await body.SpliceTo(pipe.in(), pipe.capacity());
    if (!n) co_return n.Err();
    if (*n == 0) co_return true;
    auto sent = co_await w.WriteFromPipe(pipe.out(), *n);
    if (!sent) co_return sent.Err();
  }
  co_return false;
}

// Copies the registry's body to the local client through one buffer. A
// large body of declared length moves through a pipe instead, once the
// bytes that came with its head are out, while both connections are plain.
awaitable<void> relayBody(http_server::ResponseWriter& w, http::BodyReader& body,
                          std::int64_t declared) {
  // A short declared body needs no more than its length (plus one byte to
  // see its end): small answers stay off the large-allocation path.
  const std::size_t bufferBytes =
      declared >= 0 && static_cast<std::uint64_t>(declared) < kCopyBufferBytes
          ? static_cast<std::size_t>(declared) + 1
          : kCopyBufferBytes;
  // Small bodies' buffers serve again on this thread; large ones are freed.
  platform::runtime::ScopedSpare<std::string> spare(kKeptCopyBufferBytes);
  spare->resize(bufferBytes);
  char* const buffer = spare->data();
  bool pipeTried = declared < kSpliceFromBytes;
  for (;;) {
    errors::Error failure;
    if (!pipeTried && body.CanSplice() && w.TakesFromPipe()) {
      pipeTried = true;
      // Without a pipe (descriptors run out, or no splice here) the copy
      // goes on.
      if (const auto pipe = platform::net::SplicePipe::Open()) {
        auto ended = co_await spliceWhileAllowed(w, body, *pipe);
        if (ended && *ended) co_return;
        if (!ended) failure = ended.Err();
      }
    }
    if (!failure) {
      // A small answer's body came with its head, and a small answer's
      // body is held for the local head: neither needs a coroutine.
      const auto room = boost::asio::buffer(buffer, bufferBytes);
      auto read = body.ReadAtOnce(room);
      if (!read) read = co_await body.Read(room);
      const auto& n = *read;
      if (!n) {
        failure = n.Err();
      } else if (*n == 0) {
        co_return;
      } else {
        const auto piece = boost::asio::buffer(buffer, *n);
        auto sent = w.WriteAtOnce(piece);
        if (!sent) sent = co_await w.Write(piece);
        if (*sent) {
          // Read to its end already: asking again would only hear so.
          if (body.Ended()) co_return;
          continue;
        }
        failure = sent->Err();
      }
    }
    log::Errorf("error while copying proxied request body. Error: %s", failure);
    if (metrics::Enabled()) metrics::ProxyError(metrics::ErrorStage::Copy);
    // Nothing more goes into the body: a tool that resumes from what it
    // holds must hold only the registry's bytes. The framing stays
    // incomplete and the connection closes, so the tool sees it broken.
    w.Abort();
    co_return;
  }
}

}  // namespace

http_server::Handler handleFuncWrapper(std::shared_ptr<http_clients::KestHttpClient> client,
                                       std::string remoteScheme, std::string remoteHost,
                                       std::int64_t listeningPort) {
  return [client = std::move(client), origin = ParseRegistryOrigin(remoteScheme, remoteHost),
          ownAuthority = "127.0.0.1:" + std::to_string(listeningPort)](
             http_server::ResponseWriter& w, http_server::ServerRequest& r) -> awaitable<void> {
    if (!origin) {
      log::Errorf("failed proxying response. Error: %s", origin.Err());
      co_await answerSendFailed(w);
      co_return;
    }

    http::Request out = forwardedRequest(r, *origin);
    auto resp = co_await client->Do(out);
    if (!resp) {
      log::Errorf("failed proxying response. Error: %s", resp.Err());
      if (r.BodyMalformed()) {
        co_await answerMalformedBody(w);
      } else {
        co_await answerSendFailed(w);
      }
      co_return;
    }
    auto body = resp->body;
    struct Closer {
      std::shared_ptr<http::BodyReader> body;
      ~Closer() { body->Close(); }
    } closer{body};

    // The copied "Content-Length" binds the local framing too.
    const std::int64_t declared = http::DeclaredLength(*resp->header);
    // The Host of an origin-form request has passed the loopback guard; an
    // absolute-form one names whatever the tool asked for.
    if (!relayHead(w, *resp, declared, *origin,
                   r.absoluteForm || r.host.empty() ? std::string_view(ownAuthority)
                                                    : std::string_view(r.host))) {
      co_await answerSendFailed(w);
      co_return;
    }
    co_await relayBody(w, *body, declared);
  };
}

namespace {
// Never destroyed: serving lasts as long as the process. Read by the
// signal thread.
std::atomic<http_server::Server*> proxyServer = nullptr;
}  // namespace

http_server::Server* ProxyServer() { return proxyServer.load(); }

errors::Result<std::int64_t> RunProxyServerBackground(std::string externalServerScheme,
                                                      std::string externalServerHost,
                                                      std::int64_t port) {
  // Forwarded bodies may take as long as they take. Only this client's work
  // is logged as token events and counted.
  const bool counted = metrics::Enabled();
  auto client = http_clients::GetRegistryClient(
      http_clients::RequestLimit::None,
      {.transport = counted ? metrics::RegistryTraffic() : nullptr, .tokens = proxyClientEvents()});
  if (!client) return errors::New("failed creating the registry client for the proxy");
  if (auto keyed = std::dynamic_pointer_cast<http_clients::ApiKeyHttpClient>(client->Held()); keyed && counted) {
    metrics::SetIdleConnectionsSource(
        [transport = keyed->Client->transport()] { return transport->IdleConnectionCount(); });
  }

  auto server = http_server::Server::Listen("127.0.0.1", port);
  if (!server) return platform::fmt::Errorf("failed starting proxy listener: %s", server.Err());
  if (counted) (*server)->Observe(metrics::LocalTraffic());
  const std::int64_t bound = (*server)->Port();
  (*server)->Serve(http_server::Route(refuseBrowserRequests(
      handleFuncWrapper(client, externalServerScheme, externalServerHost, bound))));
  // Serving lasts as long as the process; a drain may stop it.
  proxyServer = server->release();

  log::Infof("Started proxy for %s://%s. Listening on port %d", externalServerScheme,
             externalServerHost, bound);
  return bound;
}

}  // namespace simpleLittleProxy
