#include "process_resources.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace e2e {
namespace {

// The inodes of the process's sockets, from the "socket:[N]" links of its
// descriptors; counts and lists every descriptor on the way.
std::set<unsigned long> socketInodes(pid_t pid, const std::string& directory, ProcessResources& r) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    ++r.descriptors;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    r.listing += entry.path().filename().string() + " -> " + target + "\n";
    if (!ec && target.rfind(directory, 0) == 0) ++r.filesUnderDirectory;
    unsigned long inode = 0;
    if (!ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// Sockets of /proc/<pid>/net/tcp{,6} among `inodes` whose remote port is
// `port`; adds each socket's addresses and state to the listing. The kernel
// may print a socket twice when the table changes while it is being read,
// so each inode counts once.
int connectionsTo(pid_t pid, std::set<unsigned long> inodes, std::uint16_t port,
                  std::string& listing) {
  int count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos || inodes.erase(inode) == 0) continue;
      listing += "socket:[" + std::to_string(inode) + "] " + local + " -> " + remote + " state " + state + "\n";
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a name from matching a longer one that starts with it. std::stol skips the
    // blanks before the number and stops at the unit, so "VmRSS:    8600 kB" gives 8600.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace

std::string ProcessResources::Describe() const {
  char text[160];
  std::snprintf(text, sizeof text, "fds %d (%d to the registry, %d log files), threads %d, VmRSS %.1f MiB",
                descriptors, connectionsToPort, filesUnderDirectory, threads, static_cast<double>(rssKiB) / 1024);
  return text;
}

ProcessResources MeasureProcess(pid_t pid, std::uint16_t remotePort, const std::string& directory) {
  ProcessResources r;
  const std::set<unsigned long> inodes = socketInodes(pid, directory, r);
  r.connectionsToPort = connectionsTo(pid, inodes, remotePort, r.listing);
  r.threads = static_cast<int>(statusField(pid, "Threads"));
  r.rssKiB = statusField(pid, "VmRSS");
  return r;
}

}  // namespace e2e
