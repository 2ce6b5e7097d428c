// A blocking TCP client that writes exact bytes and reads exact bytes, for
// checking the server's framing on the wire. Reads give up after 30 s so
// that a broken server fails a test instead of hanging it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test_support {

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all of `bytes`; false when the connection refused them.
  bool Send(std::string_view bytes);
  // Exactly `n` bytes, or fewer when the connection ends first.
  std::string Read(std::size_t n);
  // Through the first `terminator` (inclusive), or what came before the end.
  std::string ReadUntil(std::string_view terminator);
  std::string ReadHead() { return ReadUntil("\r\n\r\n"); }
  std::string ReadToEof();
  // One response as its head frames it: Content-Length, chunked (raw, with
  // the chunk lines) or up to the end of the connection. `noBody` for
  // answers to HEAD.
  std::string ReadResponse(bool noBody = false);
  // Whether the server has closed: the next read gives no bytes.
  bool AtEof();
  void ShutdownSend();

 private:
  bool fill();

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// `response` with every "Date" value replaced by "X".
std::string MaskDate(std::string response);
// The data of a chunked body given with its chunk lines.
std::string Dechunk(std::string_view chunked);

}  // namespace test_support
