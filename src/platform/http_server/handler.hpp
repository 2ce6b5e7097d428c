// What a handler of the local server sees: the request as received, the
// writer of its response, and the handler's own type.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.hpp"
#include "platform/http/header.hpp"
#include "platform/http/request.hpp"

namespace platform::http_server {

// A request as the local server received it. The http::Request part can be
// handed to the HTTP client as it stands:
// - method: as received;
// - url: the request-target as received: origin form ("/a%2Fb?x=1", a
//   relative reference) or absolute form ("http://host/a");
// - host: the "Host" field as received ("" when none; HTTP/1.0 only);
// - header: every other received field, "Content-Length" and
//   "Transfer-Encoding" included, under canonical names;
// - body: never null; reads the incoming body as it arrives. Empty (0 bytes)
//   for a request without a body. It may be read by any task, one read at a
//   time, until the handler returns; later reads fail;
// - contentLength: the declared length, -1 for a chunked body, 0 for none;
// - transferEncoding: {"chunked"} for a chunked body, else empty;
// - trailer: for a chunked body a map that holds the trailer fields once
//   the body has been read to its end; null for any other body;
// - bodyReusable: false (the body cannot be produced a second time).
struct ServerRequest : http::Request {
  // The request-target was in absolute form: the client uses this server
  // as its HTTP proxy.
  bool absoluteForm = false;
  // The request-target exactly as it stood in the request line.
  std::string requestURI;
  int protoMajor = 1;
  int protoMinor = 1;
  // The peer, "127.0.0.1:51234".
  std::string remoteAddr;
  // Set by the server: true once reading the body found its framing broken
  // (a malformed chunked encoding), a fault of the client's. Read it on the
  // handler's own coroutine.
  std::shared_ptr<const bool> bodyMalformed;

  bool BodyMalformed() const { return bodyMalformed && *bodyMalformed; }
};

// The response of one request. Used only by the handler's own coroutine
// (not from other tasks) and only until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The fields to send. Changes after WriteHeader (or the first Write)
  // have no effect.
  virtual http::Header& header() = 0;

  // Sets the status code (100-999) and fixes the fields. The first call
  // wins; later calls are ignored. An informational code (1xx but 101) is
  // sent at once with the current fields and leaves the final status open.
  // Errors: an invalid code; a failed write of an informational head.
  virtual boost::asio::awaitable<errors::Error> WriteHeader(int statusCode) = 0;

  // WriteHeader for a final status (101, 200-999), which sends nothing yet
  // and so needs no coroutine. Errors: an invalid code, or an informational
  // one, which only WriteHeader can send.
  virtual errors::Error SetStatus(int statusCode) = 0;

  // SetStatus for an answer relayed from another server, its fields (in
  // header()) as that server sent them: `declaredLength`, what their
  // "Content-Length" declares (http::DeclaredLength), binds the framing
  // without the field being read again.
  virtual errors::Error SetRelayedStatus(int statusCode, std::int64_t declaredLength);

  // Sends body bytes; calls WriteHeader(200) first when no status is set.
  // Gives data.size() or an error: the connection failed, the bytes would
  // exceed the declared "Content-Length" (nothing of them is sent), the
  // status or method allows no body, or the response was aborted.
  virtual boost::asio::awaitable<errors::Result<std::size_t>> Write(
      boost::asio::const_buffer data) = 0;

  // Write when it needs no wait, as when the bytes are held to go out with
  // the head, or are refused: then its answer, with no coroutine. Nothing
  // when the caller must await Write instead.
  virtual std::optional<errors::Result<std::size_t>> WriteAtOnce(boost::asio::const_buffer) {
    return std::nullopt;
  }

  // Whether WriteFromPipe can send body bytes now: the body's length is
  // declared and goes as it is to a plain socket.
  virtual bool TakesFromPipe() const { return false; }

  // Sends the `n` body bytes that wait in the pipe behind `pipeOut`, as
  // Write sends bytes from memory, without copying them into memory; only
  // while TakesFromPipe(). Gives and fails as Write does.
  virtual boost::asio::awaitable<errors::Result<std::size_t>> WriteFromPipe(int pipeOut, std::size_t n);

  // Marks the body as broken: its framing is never completed (no last
  // chunk) and the connection is closed after what was written so far.
  // Later writes fail. A client of a close-delimited response (HTTP/1.0,
  // length unknown) cannot tell an aborted body from a complete one.
  virtual void Abort() = 0;
};

// Serves one request. The references stay valid until the returned
// awaitable completes; what the handler has not written by then is
// completed by the server (status 200 and an empty body by default).
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, ServerRequest&)>;

}  // namespace platform::http_server
