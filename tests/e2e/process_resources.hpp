// What a running process holds, read from /proc: open descriptors (and
// how many of them are TCP connections to a given port or files under a
// given directory), threads and resident memory. For checking that churn
// leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace e2e {

struct ProcessResources {
  int descriptors = 0;
  // Of the descriptors, TCP connections whose remote port is the one asked
  // about (idle pooled connections to the registry)...
  int connectionsToPort = 0;
  // ...and files under the directory asked about (log files).
  int filesUnderDirectory = 0;
  int threads = 0;
  long rssKiB = 0;
  // What each descriptor is, "3 -> socket:[1234] 127.0.0.1:5000 -> ...",
  // for a failure message.
  std::string listing;

  // The descriptors that are neither.
  int OtherDescriptors() const { return descriptors - connectionsToPort - filesUnderDirectory; }
  // "fds 12 (3 to the registry, 2 log files), threads 3, VmRSS 8.4 MiB".
  std::string Describe() const;
};

// Zeros when the process is gone. `directory` ends with "/".
ProcessResources MeasureProcess(pid_t pid, std::uint16_t remotePort, const std::string& directory);

}  // namespace e2e
