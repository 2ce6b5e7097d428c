/*
 * Composes the opening text of a log file. The preprocessor picks the compiler, system and
 * architecture words, so they describe the build target and cost no lookup at run time; the
 * creation time and host come from the caller.
 */
#include "platform/log/file_header.hpp"

#include <cstdio>

namespace platform::log {
namespace {

// Two steps are needed because # quotes its argument unexpanded: SLP_LOG_STR(__GNUC__) gives "12"
// for gcc 12, while SLP_LOG_STR2(__GNUC__) would give "__GNUC__".
#define SLP_LOG_STR2(x) #x
#define SLP_LOG_STR(x) SLP_LOG_STR2(x)

// clang defines __GNUC__ too, so it is asked first.
#if defined(__clang__)
constexpr const char* kCompiler = "clang " SLP_LOG_STR(__clang_major__) "." SLP_LOG_STR(
    __clang_minor__) "." SLP_LOG_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " SLP_LOG_STR(__GNUC__) "." SLP_LOG_STR(
    __GNUC_MINOR__) "." SLP_LOG_STR(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kCompiler = "unknown unknown";
#endif

#if defined(__linux__)
constexpr const char* kOs = "linux";
#elif defined(__APPLE__)
constexpr const char* kOs = "darwin";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string BuildDescription() {
  std::string text(kCompiler);
  text += " for ";
  text += kOs;
  text += '/';
  text += kArch;
  return text;
}

std::string LogFileHeader(const Timestamp& created, std::string_view host) {
  char stamp[96];
  // snprintf returns the length without the NUL. Six ints of at most 11 characters and five
  // separators make 71, so `n` stays within the array.
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", created.year,
                    created.month, created.day, created.hour, created.minute, created.second);
  std::string text = "Log file created at: ";
  text.append(stamp, static_cast<std::size_t>(n));
  text += "\nRunning on machine: ";
  text += host;
  text += "\nBinary: Built with ";
  text += BuildDescription();
  text += "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return text;
}

}  // namespace platform::log
