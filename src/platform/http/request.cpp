/*
 * Builds requests from a method, URL and optional body, deriving from the body's type the length
 * and whether it may be sent again.
 */
#include "platform/http/request.hpp"

#include "platform/fmt/fmt.hpp"
#include "platform/http/wire.hpp"
#include "platform/url/url.hpp"

namespace platform::http {

// The comparison is case-sensitive: "get" does not count.
bool IdempotentMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

errors::Result<Request> NewRequest(std::string method, std::string_view url,
                                   std::shared_ptr<BodyReader> body) {
  if (!ValidHeaderFieldName(method)) return fmt::Errorf("net/http: invalid method %q", method);
  auto parsed = url::Parse(url);
  if (!parsed) return parsed.Err();
  Request request;
  request.method = std::move(method);
  request.url = std::move(*parsed);
  // A null body fails this cast and the next test, keeping length 0.
  if (auto text = std::dynamic_pointer_cast<StringBodyReader>(body)) {
    // A body held in memory can be sent again after a redirect or a failed
    // attempt on a stale connection.
    request.contentLength = static_cast<std::int64_t>(text->Data().size());
    // "hello" gives length 5 and a reusable body; an empty string gives length 0 and no body at
    // all.
    if (!text->Data().empty()) {
      request.body = std::move(body);
      request.bodyReusable = true;
    }
  } else if (body) {
    request.body = std::move(body);
    request.contentLength = -1;
  }
  return request;
}

}  // namespace platform::http
