#include "platform/log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/log/environment.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/thread.hpp"

namespace platform::log {
namespace {

constexpr auto kFlushInterval = std::chrono::seconds(5);

// Made on first use, so that code logging from its own static initialisers
// finds it ready; never destroyed, so that static destructors may still log and
// the flusher never outlives what it flushes.
Logger& processLogger() {
  static Logger* const logger = [] {
    LoggerOptions options;
    options.program = ProgramName();
    options.host = HostName();
    options.user = UserName();
    options.pid = static_cast<int>(::getpid());
    auto* made = new Logger(std::move(options));
    StartQuietThread([made] {
      for (;;) {
        std::this_thread::sleep_for(kFlushInterval);
        made->Flush();
      }
    });
    return made;
  }();
  return *logger;
}

}  // namespace

void Write(Severity severity, std::string_view message, const SourceLocation& where) {
  processLogger().Write(severity, message, where);
}

void Flush() { processLogger().Flush(); }

int Verbosity() { return 0; }

}  // namespace platform::log
