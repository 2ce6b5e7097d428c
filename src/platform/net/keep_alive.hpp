// TCP keep-alive timing, whose socket options are named differently on each
// system.
#pragma once

namespace platform::net {

// Sends the first keep-alive probe after `seconds` of silence on the TCP
// socket `fd` and repeats it every `seconds`. Keep-alive itself must be on
// (SO_KEEPALIVE). Best effort: a system that refuses an option keeps its
// default for it.
void SetKeepAliveTimes(int fd, int seconds);

}  // namespace platform::net
