// An HTTP request as the client sends it.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/http/body_reader.hpp"
#include "platform/http/header.hpp"

namespace platform::http {

struct Request {
  std::string method = "GET";
  // Absolute "http" or "https" URL; its path and query are sent as encoded.
  boost::urls::url url;
  // Sent as is (the caller may share this map with another message); the
  // client adds its own fields on the wire, never to this map.
  std::shared_ptr<Header> header = std::make_shared<Header>();
  // Null: no body.
  std::shared_ptr<BodyReader> body;
  // Bytes in body: -1 unknown (sent chunked), 0 none.
  std::int64_t contentLength = 0;
  // As received when forwarding; "chunked" here sends the body chunked.
  std::vector<std::string> transferEncoding;
  // Fields sent after a chunked body; may be null.
  std::shared_ptr<Header> trailer;
  // The body may go again whenever the client needs it, as NewRequest's
  // string bodies may: after a 307 or 308 redirect, and on a stale
  // connection whatever the method; its Replay gives it. Any other body
  // goes again only on a stale connection, for an idempotent method, when
  // its Replay can give it.
  bool bodyReusable = false;
  // Host header to send instead of the URL's host; empty: the URL's.
  std::string host;
};

// Whether sending `method` twice means the same as sending it once
// (RFC 9110 section 9.2.2): GET, HEAD, OPTIONS, TRACE, PUT and DELETE.
bool IdempotentMethod(std::string_view method);

// A request for `method` and `url`. A StringBodyReader body also gives the
// length and is reusable (bodyReusable); any other body is sent with its
// length unknown.
errors::Result<Request> NewRequest(std::string method, std::string_view url,
                                   std::shared_ptr<BodyReader> body = nullptr);

}  // namespace platform::http
