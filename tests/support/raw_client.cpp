/*
 * Speaks raw bytes over a blocking loopback connection, so tests can check exactly what a server
 * sends. fill appends what arrives to pending_ and the read methods take from its front, so bytes
 * beyond one response wait for the next call. The end of the stream, an error and a timeout all
 * set eof_ for good, after which reads return what is left.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace test_support {
namespace {

// A write to a peer that has gone must fail, not raise SIGPIPE: Linux says
// so per call, macOS per socket (SO_NOSIGPIPE, set on connecting).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RawClient::RawClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  // The limit holds for each send or receive call, not for a whole response.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "connect: " << std::strerror(errno);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  // send may take only part of the bytes, so the rest goes round again.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill() {
  if (eof_) return false;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "no answer within 30 s";
    if (n <= 0) {
      // Errors end the stream too, so loops over fill finish and callers get a short result.
      eof_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::string RawClient::Read(std::size_t n) {
  while (pending_.size() < n && fill()) {
  }
  const std::size_t take = std::min(n, pending_.size());
  std::string out = pending_.substr(0, take);
  pending_.erase(0, take);
  return out;
}

std::string RawClient::ReadUntil(std::string_view terminator) {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t at = pending_.find(terminator, searched);
    if (at != std::string::npos) return Read(at + terminator.size());
    // The terminator may be split between two chunks, so the search resumes one byte short of its
    // length from the end: with "\r\n" and 10 bytes pending, at 9.
    searched = pending_.size() >= terminator.size() ? pending_.size() - terminator.size() + 1 : 0;
    if (!fill()) return Read(pending_.size());
  }
}

std::string RawClient::ReadToEof() {
  while (fill()) {
  }
  return Read(pending_.size());
}

std::string RawClient::ReadResponse(bool noBody) {
  std::string head = ReadHead();
  const std::string l = lower(head);
  // The status follows the nine characters of "HTTP/1.1 ".
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  // These responses have no body, whatever their fields say. An interim 1xx comes back alone; the
  // final response takes another call.
  if (noBody || (status >= 100 && status < 200) || status == 204 || status == 304) return head;
  if (l.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    for (;;) {
      const std::string line = ReadUntil("\r\n");
      head += line;
      // Less than a CRLF means the stream ended, and stoul would throw on an empty line.
      if (line.size() < 2) return head;
      const std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        // After the last chunk come optional trailer fields, up to an empty line.
        for (;;) {
          const std::string field = ReadUntil("\r\n");
          head += field;
          if (field == "\r\n" || field.size() < 2) return head;
        }
      }
      // The chunk's own CRLF is read along: "1a" means 26 bytes of data, so 28 are taken.
      head += Read(size + 2);
    }
  }
  const std::size_t at = l.find("\r\ncontent-length: ");
  // 18 is the length of the text searched for, so the number starts there.
  if (at != std::string::npos) return head + Read(std::stoul(l.substr(at + 18)));
  return head + ReadToEof();
}

// May block until data or the end arrives; data that arrives stays in pending_.
bool RawClient::AtEof() { return pending_.empty() && !fill(); }

void RawClient::ShutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::string MaskDate(std::string response) {
  static const std::regex date("\r\nDate: [^\r]*");
  return std::regex_replace(response, date, "\r\nDate: X");
}

std::string Dechunk(std::string_view chunked) {
  std::string data;
  for (;;) {
    const std::size_t eol = chunked.find("\r\n");
    if (eol == std::string_view::npos) return data;
    const std::size_t size = std::stoul(std::string(chunked.substr(0, eol)), nullptr, 16);
    if (size == 0) return data;
    data.append(chunked.substr(eol + 2, size));
    // Drops the size line, the data and both CRLFs: for "3\r\nabc\r\n0\r\n\r\n" that is 1+2+3+2 =
    // 8 bytes, which leaves the last chunk.
    chunked.remove_prefix(eol + 2 + size + 2);
  }
}

}  // namespace test_support
