# -DSLP_FUZZ=ON (clang only) builds the libFuzzer targets of fuzz/: every
# library with coverage and AddressSanitizer and UndefinedBehaviorSanitizer,
# so that the fuzzer sees into our code and not only into the targets. In a
# build directory of its own; nothing else needs building there.
option(SLP_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(SLP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SLP_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(SLP_SANITIZE OR SLP_TSAN)
    message(FATAL_ERROR "SLP_FUZZ brings its own sanitizers; leave SLP_SANITIZE and SLP_TSAN off")
  endif()
  # Assertions stay on: one that fails under a fuzzed input is a finding.
  # clang 14 cannot emit UBSan's function-type checks for coroutines.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer -UNDEBUG)
  add_link_options(-fsanitize=address,undefined)
endif()
