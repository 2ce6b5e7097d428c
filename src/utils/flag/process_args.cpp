#include "utils/flag/process_args.hpp"

#ifdef __APPLE__
#include <crt_externs.h>
#endif

namespace flag {

#ifdef __APPLE__

std::span<char*> ProcessArgv() { return {*_NSGetArgv(), static_cast<std::size_t>(*_NSGetArgc())}; }

#else

namespace {

int capturedArgc = 0;
char** capturedArgv = nullptr;

// glibc calls the functions of .init_array with (argc, argv, envp).
void captureArgs(int argc, char** argv, char** /*envp*/) {
  capturedArgc = argc;
  capturedArgv = argv;
}

// Priority 101 runs before every ordinary static constructor, so
// initialisers elsewhere (the option declarations of the program) already
// see the arguments. ProcessArgv lives in this file, so whoever uses it also
// links this entry.
__attribute__((section(".init_array.00101"), used)) void (*captureArgsEntry)(int, char**,
                                                                             char**) = &captureArgs;

}  // namespace

std::span<char*> ProcessArgv() {
  if (capturedArgv == nullptr || capturedArgc <= 0) return {};
  return {capturedArgv, static_cast<std::size_t>(capturedArgc)};
}

#endif

}  // namespace flag
