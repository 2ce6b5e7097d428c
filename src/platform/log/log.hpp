// The process-wide levelled logger. Every line goes to standard error at once
// and, buffered, to one log file per severity in the temporary directory
// (fanned out to every lower severity's file). See logger.hpp for the engine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fmt/fmt.hpp"
#include "platform/log/source_location.hpp"

namespace platform::log {

enum class Severity { Info = 0, Warning = 1, Error = 2, Fatal = 3 };

// A format text together with the place of the logging call, so that every
// line names its caller's file and line without a macro.
struct FormatAt {
  FormatAt(const char* format,  // NOLINT: implicit by design
           SourceLocation where = SourceLocation::current())
      : text(format), location(where) {}
  FormatAt(std::string_view format,  // NOLINT
           SourceLocation where = SourceLocation::current())
      : text(format), location(where) {}
  FormatAt(const std::string& format,  // NOLINT
           SourceLocation where = SourceLocation::current())
      : text(format), location(where) {}

  std::string_view text;
  SourceLocation location;
};

// Writes one line of `severity` with `message` for the call at `where`.
void Write(Severity severity, std::string_view message, const SourceLocation& where);

// Lines taken as they stand: the text is not a format.
inline void Info(FormatAt message) { Write(Severity::Info, message.text, message.location); }
inline void Warning(FormatAt message) { Write(Severity::Warning, message.text, message.location); }
inline void Error(FormatAt message) { Write(Severity::Error, message.text, message.location); }

// Lines formatted with platform::fmt verbs (%s %v %d %q).
template <class... A>
void Infof(FormatAt format, const A&... args) {
  Write(Severity::Info, fmt::Sprintf(format.text, args...), format.location);
}
template <class... A>
void Warningf(FormatAt format, const A&... args) {
  Write(Severity::Warning, fmt::Sprintf(format.text, args...), format.location);
}
template <class... A>
void Errorf(FormatAt format, const A&... args) {
  Write(Severity::Error, fmt::Sprintf(format.text, args...), format.location);
}

// The logger's verbosity. It is 0 and nothing on the command line raises it.
int Verbosity();

// Lines gated by a verbosity level: V(3).Info("...") writes only when 3 is at
// most the logger's verbosity.
class Verbose {
 public:
  explicit Verbose(bool enabled) : enabled_(enabled) {}
  explicit operator bool() const { return enabled_; }
  void Info(FormatAt message) const {
    if (enabled_) Write(Severity::Info, message.text, message.location);
  }
  template <class... A>
  void Infof(FormatAt format, const A&... args) const {
    if (enabled_) Write(Severity::Info, fmt::Sprintf(format.text, args...), format.location);
  }

 private:
  bool enabled_;
};
inline Verbose V(int level) { return Verbose(level <= Verbosity()); }

// Writes out every log file's buffer, FATAL down to INFO, and forces each to
// stable storage. Errors of this flush are ignored.
void Flush();

// From now on SIGINT and SIGTERM flush the log files before the process dies
// by that signal. Call at the very start of main, before any thread is made:
// it blocks both signals in the caller (threads made later inherit that) and
// waits for them on a thread of its own.
void FlushOnTerminationSignals();

// Waits until `until` for a further SIGINT or SIGTERM; gives whether one came.
using SignalWait = std::function<bool(std::chrono::steady_clock::time_point until)>;

// Makes the first SIGINT or SIGTERM run `stop` on the signal thread instead
// of ending the process at once; `stop` may wait for a second signal with
// the SignalWait it gets. When it gives true the log is flushed and the
// process exits with status 0; false ends it by the signal, as without a
// stop. Takes effect only after FlushOnTerminationSignals; an empty `stop`
// undoes it.
void SetTerminationStop(std::function<bool(const SignalWait& anotherSignal)> stop);

}  // namespace platform::log
