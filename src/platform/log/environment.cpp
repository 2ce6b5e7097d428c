/*
 * Asks the C library about the process and the machine, treating an empty answer like a failed
 * one. Results are returned as owned strings, so callers hold no pointer into library or local
 * buffers.
 */
#include "platform/log/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::log {

std::string ProgramName() {
#if defined(__GLIBC__)
  const char* name = program_invocation_short_name;
#elif defined(__APPLE__)
  const char* name = getprogname();
#else
  const char* name = nullptr;
#endif
  if (name == nullptr || *name == '\0') return "unknown";
  return name;
}

std::string HostName() {
  // Zeroed, with the last byte withheld from the call, so even a truncated name ends in NUL.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknownhost";
  std::string host(buf);
  // Without a dot, find gives npos and the whole name is kept.
  return host.substr(0, host.find('.'));
}

std::string UserName() {
  // sysconf gives -1 when there is no definite limit.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // A user id without an entry gives 0 with `found` null, so both are tested.
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  return "unknownuser";
}

std::string TempDirectory() {
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace platform::log
