#include "platform/net/splice.hpp"

#include <cerrno>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

namespace platform::net {

namespace {
// Large enough that a gigabyte moves in few calls; the pages stay in the
// kernel, out of the process's resident size.
constexpr int kPipeBytes = 256 * 1024;
}  // namespace

#ifdef __linux__

std::unique_ptr<SplicePipe> SplicePipe::Open() {
  int ends[2];
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  // The system may hold pipes smaller than asked (fs.pipe-max-size); what
  // it grants is what counts.
  int capacity = fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  if (capacity <= 0) capacity = fcntl(ends[1], F_GETPIPE_SZ);
  if (capacity <= 0) {
    close(ends[0]);
    close(ends[1]);
    return nullptr;
  }
  return std::unique_ptr<SplicePipe>(new SplicePipe(ends[0], ends[1], static_cast<std::size_t>(capacity)));
}

SplicePipe::~SplicePipe() {
  close(out_);
  close(in_);
}

namespace {

std::size_t result(ssize_t n, int error, boost::system::error_code& ec) {
  if (n >= 0) {
    ec = {};
    return static_cast<std::size_t>(n);
  }
  ec = error == EAGAIN ? boost::asio::error::would_block
                       : boost::system::error_code(error, boost::system::system_category());
  return 0;
}

}  // namespace

std::size_t SpliceFromSocket(int socket, int pipeIn, std::size_t max, boost::system::error_code& ec) {
  const ssize_t n = splice(socket, nullptr, pipeIn, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  return result(n, errno, ec);
}

std::size_t SpliceToSocket(int pipeOut, int socket, std::size_t max, boost::system::error_code& ec) {
  // Splicing into a socket whose peer has gone raises SIGPIPE, which would
  // end the process: it is held back on this thread for the call, and one
  // that the call raised is taken back before it is let through.
  sigset_t pipeSignal;
  sigset_t before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  const ssize_t n = splice(pipeOut, nullptr, socket, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result(n, error, ec);
}

#else

std::unique_ptr<SplicePipe> SplicePipe::Open() { return nullptr; }

SplicePipe::~SplicePipe() = default;

std::size_t SpliceFromSocket(int, int, std::size_t, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

std::size_t SpliceToSocket(int, int, std::size_t, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

#endif

}  // namespace platform::net
