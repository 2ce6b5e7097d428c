/* Preloaded into vde_switch and wirefilter by bench/wan.sh: their datagram
 * sockets get WAN_SOCKBUF bytes of send and receive buffer.
 *
 * With the kernel's default (about 90 frames in flight per socket), a
 * switch that falls behind its tap for a moment makes the sender's sendto
 * fail, and the frame is dropped; TCP's recovery from those losses made
 * the same transfer take up to twice as long from one round to the next.
 * The *FORCE options need root, which the bench has, and ignore wmem_max,
 * which a network namespace cannot raise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  int fd = real(domain, type, protocol);
  if (fd >= 0 && domain == AF_UNIX && (type & 0xf) == SOCK_DGRAM) {
    const char* text = getenv("WAN_SOCKBUF");
    int bytes = text ? atoi(text) : 0;
    if (bytes > 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
  }
  return fd;
}
