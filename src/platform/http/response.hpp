// An HTTP response as the client hands it back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/body_reader.hpp"
#include "platform/http/header.hpp"

namespace platform::http {

struct Response {
  int statusCode = 0;
  // Code and reason as the server sent them: "200 OK".
  std::string status;
  // Its "Content-Length" (DeclaredLength) binds the framing of a copy of
  // the answer; an inflated body's is removed.
  std::shared_ptr<Header> header = std::make_shared<Header>();
  // The bytes the body gives, -1 when unknown: 0 for a status without a
  // body, DeclaredLength for an answer to HEAD.
  std::int64_t contentLength = -1;
  // Never null. The caller reads it and closes it; only a body read to its
  // end and then closed lets the connection serve another request.
  std::shared_ptr<BodyReader> body;
  // The body was sent gzip-compressed and is decompressed as it is read.
  bool uncompressed = false;
};

}  // namespace platform::http
