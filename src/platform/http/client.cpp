#include "platform/http/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <optional>

#include "platform/fmt/fmt.hpp"
#include "platform/http/redirect.hpp"

namespace platform::http {
namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Redirect bodies are read this far so that a small one leaves its
// connection reusable; a larger one costs the connection.
constexpr std::size_t kRedirectDrainBytes = 2 << 10;

errors::Error wrap(std::string_view method, const urls::url_view_base& url, const errors::Error& cause) {
  return fmt::Errorf("%s %q: %s", ErrorOperation(method), RedactedUrl(url), cause);
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escapeForm(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Boost.URL keeps the ".." segments that would climb above the root when
// it resolves a reference; RFC 3986 (section 5.2.4) drops them, and a
// server should never see them.
void dropDotSegmentsAboveRoot(urls::url& u) {
  const std::string_view path = u.encoded_path();
  std::size_t skip = 0;
  while (path.substr(skip, 3) == "/.." && (path.size() == skip + 3 || path[skip + 3] == '/')) skip += 3;
  if (skip == 0) return;
  if (const std::string rest(path.substr(skip)); rest.size() > 1) {
    u.set_encoded_path(rest);
  } else {
    // set_encoded_path("/") writes "/./" in Boost.URL 1.81.
    u.set_encoded_path("");
    u.set_path_absolute(true);
  }
}

}  // namespace

std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out.append(escapeForm(name)).append("=").append(escapeForm(value));
    }
  }
  return out;
}

Client::Client(std::shared_ptr<Transport> transport, ClientOptions options)
    : transport_(std::move(transport)), timeoutNanos_(options.timeout.count()) {}

void Client::SetTimeout(std::chrono::nanoseconds timeout) { timeoutNanos_ = timeout.count(); }

std::chrono::nanoseconds Client::Timeout() const { return std::chrono::nanoseconds(timeoutNanos_.load()); }

void Client::CloseIdleConnections() { transport_->CloseIdleConnections(); }

namespace {

// The target of a redirect's `location`, resolved against `current`; the
// parse failure's text otherwise.
errors::Result<std::unique_ptr<urls::url>> redirectTarget(const urls::url& current, const std::string& location,
                                                          bool& hasAuthority) {
  auto next = std::make_unique<urls::url>();
  auto reference = urls::parse_uri_reference(location);
  boost::system::error_code badLocation = reference ? boost::system::error_code() : reference.error();
  if (reference) {
    hasAuthority = reference->has_authority();
    if (auto resolved = urls::resolve(current, *reference, *next); !resolved) {
      badLocation = resolved.error();
    } else {
      dropDotSegmentsAboveRoot(*next);
    }
  }
  if (badLocation)
    return fmt::Errorf("failed to parse Location header %q: %s", location, badLocation.message());
  return next;
}

// The request that follows `current` to `next`: the first request's fields
// that may go there (copies: nothing changes the caller's map while the
// call runs, and the caller keeps its own), a Referer, and the body again
// when the redirect keeps it.
// On the heap, as the target above: a redirect is rare, and the caller's
// coroutine frame would otherwise hold room for them on every call.
errors::Result<std::unique_ptr<Request>> followUp(const Request& first, const Request& current, urls::url next,
                                                  const RedirectDecision& decision, bool sameAuthority) {
  auto follow = std::make_unique<Request>();
  follow->method = decision.method;
  follow->url = std::move(next);
  // A Host override holds for the same server only.
  if (!first.host.empty() && sameAuthority) follow->host = current.host;
  for (const auto& [name, values] : *first.header) {
    if (CopyFieldOnRedirect(name, first.url, follow->url)) follow->header->SetValues(name, values);
  }
  if (const std::string referer = RefererFor(current.url, follow->url, follow->header->Get("Referer"));
      !referer.empty())
    follow->header->Set("Referer", referer);
  if (decision.includeBody && first.bodyReusable) {
    follow->body = first.body->Replay();
    if (!follow->body) return errors::New("http: body cannot be sent again");
    follow->contentLength = first.contentLength;
    follow->transferEncoding = first.transferEncoding;
    follow->bodyReusable = true;
  }
  return follow;
}

}  // namespace

asio::awaitable<errors::Result<Response>> Client::Do(Request& request) {
  using std::chrono::steady_clock;
  const Deadline deadline = DeadlineAfter(Timeout());
  const std::string operation = request.method;

  // The caller's request goes as it is; only follow-ups are new ones.
  Request* current = &request;
  std::unique_ptr<Request> followed;
  int sent = 0;
  for (;;) {
    if (deadline != kNoDeadline && steady_clock::now() >= deadline) {
      if (current->body) current->body->Close();
      co_return wrap(operation, current->url, errors::New(std::string(kTimeoutAwaitingHeaders)));
    }
    auto result = co_await transport_->RoundTrip(*current, deadline);
    ++sent;
    if (!result) co_return wrap(operation, current->url, result.Err());
    Response& response = *result;

    // Only a redirect's target matters: other answers skip the lookup.
    const std::string location =
        response.statusCode / 100 == 3 ? response.header->Get("Location") : std::string();
    const bool bodyWithoutReplay = current->body && current->contentLength != 0 && !request.bodyReusable;
    const RedirectDecision decision =
        DecideRedirect(current->method, response.statusCode, !location.empty(), bodyWithoutReplay);
    if (!decision.follow) co_return std::move(response);

    if (location.empty()) {
      response.body->Close();
      co_return wrap(operation, current->url,
                     fmt::Errorf("%d response missing Location header", response.statusCode));
    }
    bool hasAuthority = false;
    auto next = redirectTarget(current->url, location, hasAuthority);
    if (!next) {
      response.body->Close();
      co_return wrap(operation, current->url, next.Err());
    }
    co_await DrainAndClose(*response.body, kRedirectDrainBytes);
    if (sent >= kMaxRequestsPerCall)
      co_return wrap(operation, current->url, errors::New("stopped after 10 redirects"));

    auto follow = followUp(request, *current, std::move(**next), decision, !hasAuthority);
    if (!follow) co_return wrap(operation, current->url, follow.Err());
    followed = std::move(*follow);
    current = followed.get();
  }
}

asio::awaitable<errors::Result<Response>> Client::Get(std::string url) {
  auto request = NewRequest("GET", url);
  if (!request) co_return request.Err();
  co_return co_await Do(*request);
}

asio::awaitable<errors::Result<Response>> Client::Head(std::string url) {
  auto request = NewRequest("HEAD", url);
  if (!request) co_return request.Err();
  co_return co_await Do(*request);
}

asio::awaitable<errors::Result<Response>> Client::Post(std::string url, std::string contentType,
                                                       std::shared_ptr<BodyReader> body) {
  auto request = NewRequest("POST", url, std::move(body));
  if (!request) co_return request.Err();
  request->header->Set("Content-Type", std::move(contentType));
  co_return co_await Do(*request);
}

asio::awaitable<errors::Result<Response>> Client::PostForm(
    std::string url, std::map<std::string, std::vector<std::string>> values) {
  co_return co_await Post(std::move(url), "application/x-www-form-urlencoded",
                          NewStringBody(EncodeForm(values)));
}

}  // namespace platform::http
