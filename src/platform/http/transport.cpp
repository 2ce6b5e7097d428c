#include "platform/http/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/http/dial.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/pool.hpp"
#include "platform/http/wire.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread_spare.hpp"
#include "platform/tls/client_context.hpp"

namespace platform::http {
namespace asio = boost::asio;

namespace {

std::size_t idleLimit(std::int64_t configured) {
  if (configured == 0) return 2;
  return configured < 0 ? 0 : static_cast<std::size_t>(configured);
}

// The endpoint of `url`. Requests go to one registry, so the endpoint last
// worked out on this thread serves again while the URL's scheme, host and
// port read the same: its strings and pool key are made once, not per
// request.
errors::Result<std::shared_ptr<const Endpoint>> endpointOf(const boost::urls::url_view_base& url) {
  thread_local std::string scheme;
  thread_local std::string hostAndPort;
  thread_local std::shared_ptr<const Endpoint> last;
  if (last && url.scheme() == scheme && url.encoded_host_and_port() == hostAndPort) return last;
  auto made = EndpointOf(url);
  if (!made) return made.Err();
  last = std::make_shared<const Endpoint>(std::move(*made));
  scheme = url.scheme();
  hostAndPort = url.encoded_host_and_port();
  return last;
}

void closeBody(const Request& request) {
  if (request.body) request.body->Close();
}

}  // namespace

struct Transport::State {
  explicit State(TransportOptions o)
      : options(std::move(o)),
        pool(std::make_shared<IdlePool>(idleLimit(options.maxIdleConnsPerHost))) {}

  // Made when the first https request needs it: a client that only speaks
  // plain http never pays for loading trusted roots.
  const errors::Result<std::shared_ptr<asio::ssl::context>>& tlsContext() {
    std::call_once(tlsOnce, [this] { tls = tls::NewClientContext(options.tls); });
    return tls;
  }

  DialSettings dialSettings(bool withTls) {
    DialSettings s;
    s.dialTimeout = options.dialTimeout;
    s.tlsHandshakeTimeout = options.tlsHandshakeTimeout;
    if (withTls && tlsContext()) s.tls = *tlsContext();
    s.verify = !options.tls.insecureSkipVerify;
    return s;
  }

  // A connection for a request that found none idle: dialed, or one given
  // back meanwhile when `takesReturned`.
  asio::awaitable<errors::Result<std::shared_ptr<Conn>>> DialFor(const Endpoint& endpoint, Deadline deadline,
                                                                 bool takesReturned);

  TransportOptions options;
  std::shared_ptr<IdlePool> pool;

 private:
  std::once_flag tlsOnce;
  errors::Result<std::shared_ptr<asio::ssl::context>> tls = errors::New("no TLS context");
};

namespace {

// Where a request waits for a connection: the one dialed for it, or one that
// another request gives back to a full pool, whichever comes sooner. The
// second would otherwise be closed; taking it calls the dial off, sparing
// most of a TLS handshake. A dial that ends all the same parks its
// connection for a later request, as does one whose request has given up.
class DialWaiter final : public ConnWaiter, public std::enable_shared_from_this<DialWaiter> {
 public:
  using Outcome = errors::Result<std::shared_ptr<Conn>>;

  DialWaiter(std::shared_ptr<IdlePool> pool, std::string key, bool takesReturned,
             std::shared_ptr<TransportObserver> observer)
      // The caller's thread: the dialed connection is at home where it
      // serves.
      : strand_(asio::make_strand(runtime::CurrentIoContext())),
        dialStrand_(asio::make_strand(runtime::CurrentIoContext())),
        wake_(strand_),
        pool_(std::move(pool)),
        key_(std::move(key)),
        takesReturned_(takesReturned),
        observer_(std::move(observer)) {}

  // Starts the dial and waits, until `deadline`, on the waiter's strand.
  static asio::awaitable<Outcome> Run(std::shared_ptr<DialWaiter> self, Endpoint endpoint, DialSettings settings,
                                      Deadline deadline) {
    if (self->takesReturned_) self->pool_->AddWaiter(self->key_, self);
    settings.cancel = self->cancel_;
    asio::co_spawn(self->dialStrand_, dial(self, std::move(endpoint), std::move(settings)),
                   runtime::RethrowOnError{});
    co_return co_await runtime::RunOn(self->strand_, await(self, deadline));
  }

  void Offer(std::shared_ptr<Conn> conn) override {
    asio::post(strand_, [self = shared_from_this(), conn = std::move(conn)]() mutable {
      if (!self->waiting()) return self->pool_->Put(std::move(conn));
      if (conn->IdleBroken()) {
        CloseOnItsExecutor(conn);
        self->pool_->AddWaiter(self->key_, self);
        return;
      }
      conn->markReused();
      self->finish(std::move(conn));
      asio::post(self->dialStrand_, [cancel = self->cancel_] { cancel->Request(); });
    });
  }

 private:
  static asio::awaitable<void> dial(std::shared_ptr<DialWaiter> self, Endpoint endpoint, DialSettings settings) {
    const bool tls = endpoint.tls;
    auto dialed = co_await Dial(self->dialStrand_, std::move(endpoint), std::move(settings));
    self->report(dialed.Ok(), tls);
    asio::post(self->strand_, [self, dialed = std::move(dialed)]() mutable {
      if (self->waiting()) {
        if (self->takesReturned_) self->pool_->RemoveWaiter(self->key_, self.get());
        return self->finish(std::move(dialed));
      }
      if (dialed) self->pool_->Put(std::move(*dialed));
    });
  }

  static asio::awaitable<Outcome> await(std::shared_ptr<DialWaiter> self, Deadline deadline) {
    if (!self->result_) {
      self->wake_.expires_at(deadline);
      co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (self->result_) co_return std::move(*self->result_);
    self->abandoned_ = true;
    if (self->observer_) self->observer_->RoundTripFailed(TransportObserver::Failure::Dial);
    if (self->takesReturned_) self->pool_->RemoveWaiter(self->key_, self.get());
    co_return errors::New(std::string(kTimeoutAwaitingHeaders));
  }

  bool waiting() const { return !result_ && !abandoned_; }

  // On the dial's strand. A dial called off is nobody's failure.
  void report(bool ok, bool tls) const {
    if (!observer_) return;
    if (ok)
      observer_->ConnectionOpened(tls);
    else if (!cancel_->requested)
      observer_->RoundTripFailed(tls && cancel_->connected ? TransportObserver::Failure::Tls
                                                           : TransportObserver::Failure::Dial);
  }

  void finish(Outcome outcome) {
    result_ = std::move(outcome);
    wake_.cancel();
  }

  Executor strand_;      // the waiter's state lives here
  Executor dialStrand_;  // the dial's, kept by its connection
  asio::steady_timer wake_;
  const std::shared_ptr<IdlePool> pool_;
  const std::string key_;
  const bool takesReturned_;
  const std::shared_ptr<TransportObserver> observer_;
  const std::shared_ptr<DialCancel> cancel_ = std::make_shared<DialCancel>();
  std::optional<Outcome> result_;
  bool abandoned_ = false;
};

}  // namespace

// Not a coroutine: the endpoint's and settings' copies go to the waiter's
// frame, not to that of every RoundTrip, which would then outgrow the
// frames Asio recycles.
asio::awaitable<errors::Result<std::shared_ptr<Conn>>> Transport::State::DialFor(const Endpoint& endpoint,
                                                                                Deadline deadline,
                                                                                bool takesReturned) {
  return DialWaiter::Run(std::make_shared<DialWaiter>(pool, endpoint.Key(), takesReturned, options.observer), endpoint,
                         dialSettings(endpoint.tls), deadline);
}

Transport::Transport(TransportOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() { state_->pool->CloseAll(); }

std::size_t Transport::IdleConnectionCount() const { return state_->pool->IdleCount(); }

asio::awaitable<errors::Result<Response>> Transport::RoundTrip(Request& request) {
  return RoundTrip(request, kNoDeadline);
}

asio::awaitable<errors::Result<Response>> Transport::RoundTrip(Request& request, Deadline deadline) {
  const std::shared_ptr<State> state = state_;
  // The caller's request goes as it is; a resend with a fresh body is a
  // copy of its own, on the heap: rare, and the frame would otherwise hold
  // room for it on every call.
  Request* attempt = &request;
  std::unique_ptr<Request> resent;
  auto fail = [&attempt](errors::Error error) -> errors::Result<Response> {
    closeBody(*attempt);
    return error;
  };
  auto endpoint = endpointOf(request.url);
  if (!endpoint) co_return fail(endpoint.Err());
  const bool addGzip = !request.header->Has("Accept-Encoding") && !request.header->Has("Range") &&
                       request.method != "HEAD";
  auto head = RequestHead(request, addGzip);
  if (!head) co_return fail(head.Err());
  struct headGiver {
    std::string& head;
    ~headGiver() { runtime::GiveSpare(head, kRequestHeadReserve * 4); }
  } giveHeadBack{*head};
  if ((*endpoint)->tls && !state->tlsContext()) co_return fail(state->tlsContext().Err());

  // A caller on an io_context's thread runs the exchange there, with no
  // hand-over.
  const Executor caller = co_await asio::this_coro::executor;
  const bool callerAdoptable = ContextOf(caller) != nullptr;
  const asio::io_context& here = runtime::CurrentIoContext();

  // A large upload wants a connection whose sending window is open; any
  // other request may bring a large answer.
  const Conn::Direction bulk = request.contentLength >= static_cast<std::int64_t>(Conn::kBulkBytes)
                                   ? Conn::Direction::Sending
                                   : Conn::Direction::Receiving;
  for (int tries = 0;; ++tries) {
    // The retry goes on a connection of its own: other idle ones may be as
    // stale as the one that failed.
    std::shared_ptr<Conn> conn = tries == 0 ? state->pool->Take((*endpoint)->Key(), here, bulk) : nullptr;
    if (!conn && tries == 0) {
      // None idle: exchanges finishing in this same round of events may be
      // about to give theirs back, and a connection given back to a full
      // pool is closed. One round's wait before dialing lets them, instead
      // of closing one connection and opening another.
      co_await asio::post(caller, asio::use_awaitable);
      conn = state->pool->Take((*endpoint)->Key(), here, bulk);
    }
    if (!conn) {
      // A retry dials a connection of its own, for the reason above.
      auto dialed = co_await state->DialFor(**endpoint, deadline, tries == 0);
      if (!dialed) co_return fail(dialed.Err());
      conn = std::move(*dialed);
    }
    if (callerAdoptable) conn->Adopt(caller);
    if (state->options.observer) state->options.observer->RequestSent(conn->reused());
    // Mostly the caller's own executor (adopted above): then no hand-over.
    ExchangeOutcome out =
        co_await runtime::RunOn(caller, conn->executor(),
                                RunExchange(state->pool, conn, *attempt, *head, deadline, addGzip));
    if (out.response) {
      closeBody(*attempt);
      co_return std::move(*out.response);
    }
    if (tries > 0 || !conn->reused() || !out.nothingReceived) {
      if (state->options.observer) state->options.observer->RoundTripFailed(TransportObserver::Failure::Send);
      co_return fail(out.error);
    }
    // A stale idle connection: the server closed it while it waited.
    if (attempt->body && out.bodyTouched) {
      // A reusable body goes again whatever the method; any other only when
      // sending it twice does no harm, and its body can say whether it can
      // produce its bytes again.
      std::shared_ptr<BodyReader> fresh;
      if (request.bodyReusable || IdempotentMethod(request.method)) fresh = attempt->body->Replay();
      if (!fresh) co_return fail(out.error);
      closeBody(*attempt);
      if (!resent) resent = std::make_unique<Request>(request);
      resent->body = std::move(fresh);
      attempt = resent.get();
    }
  }
}

}  // namespace platform::http
