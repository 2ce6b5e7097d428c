// The emulator's command line: its options, their checks, and the usage
// text that -help shows.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.hpp"

namespace registry_emulator {

struct Options {
  std::int64_t Port = 0;  // 0: the system chooses
  std::string KeyId;
  std::string KeyFile;
  std::string TlsCert;
  std::string TlsKey;
  std::string ClientCa;
  std::int64_t TokenUses = 0;  // 0: unlimited
  bool Gzip = false;
  std::string DataDir;  // empty: blobs in memory
  std::uint64_t MaxMemory = 256ull << 20;
  bool Quiet = false;
  bool AbsoluteUrls = false;  // Location names the Host the request sent
};

// What the command line asked for.
struct CommandLine {
  Options options;
  bool help = false;  // -h or -help: the usage was written, nothing to run
};

// Reads `arguments` (without the program path). The usage text and the
// option parser's own messages go to `out`. Errors: the option parser's
// text (already written to `out`), `unknown option or argument "x"`,
// `unexpected argument "x"` (after "--"), and the checks: -key-id and -key-file are required,
// -tls-cert and -tls-key go together, -client-ca needs them, numbers in
// range.
platform::errors::Result<CommandLine> ParseCommandLine(std::vector<std::string> arguments,
                                                       std::ostream& out);

// A byte count: decimal digits with an optional unit K, KiB, M, MiB, G or
// GiB (all powers of 1024, any case), e.g. "256MiB". Errors: "invalid size".
platform::errors::Result<std::uint64_t> ParseByteSize(std::string_view text);

// The size in the largest unit that divides it, e.g. "256MiB".
std::string FormatByteSize(std::uint64_t bytes);

}  // namespace registry_emulator
