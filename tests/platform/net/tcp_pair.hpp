// A connected pair of TCP sockets on 127.0.0.1, for the socket helpers'
// tests: what a pooled client connection and its server see.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace platform::net {

// Owns both descriptors: whichever is not -1 is closed at the end. A test that closes or hands
// over one end itself must set that member to -1, or the same number would be closed twice.
struct TcpPair {
  TcpPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0 in the bind lets the system choose a free port; getsockname then writes the chosen
    // one into address, which connect uses below.
    const bool listening = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                           ::listen(listener, 1) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    client = listening ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
    // The listen backlog lets connect complete before accept is called, so one thread can do both.
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), size) == 0)
      server = ::accept(listener, nullptr, nullptr);
    if (listener >= 0) ::close(listener);
    if (server < 0) throw std::runtime_error("no loopback TCP connection");
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(server, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;

  int client = -1;
  int server = -1;
};

}  // namespace platform::net
