// Run by command_line_test with a chosen argument vector. Declares options on
// the process-wide set and parses the command line during static
// initialisation, as the program does, then reports on standard output.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "shown_command_line.hpp"

#include "utils/flag/convert.hpp"
#include "utils/flag/flags.hpp"
#include "utils/flag/process_args.hpp"

namespace {

std::int64_t port = 0;
bool tls = false;
std::chrono::nanoseconds timeout{};
std::string secret;

[[maybe_unused]] const bool parsed = [] {
  flag::IntVar(port, "port", 0, "port to listen on");
  flag::BoolVar(tls, "tls", false, "use TLS");
  flag::DurationVar(timeout, "timeout", std::chrono::seconds(5), "dial timeout");
  flag::StringVar(secret, "secret", "", "a secret to hide");
  flag::Parse();
  return true;
}();

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

}  // namespace

int main() {
  // Hide the secret in place, as a program keeps it out of process listings.
  if (!secret.empty()) {
    for (char* arg : flag::ProcessArgv()) {
      if (arg != nullptr && secret == arg) std::memset(arg, 'x', std::strlen(arg));
    }
  }
  const flag::FlagSet& commandLine = flag::CommandLine();
  std::cout << "name=" << commandLine.Name() << " port=" << port << " tls=" << tls
            << " timeout=" << flag::FormatDuration(timeout) << " secret=" << secret
            << " unknown=" << join(commandLine.Unknown()) << " args=" << join(commandLine.Args())
            << " cmdline=" << test_support::ShownCommandLine(::getpid()) << "\n";
}
