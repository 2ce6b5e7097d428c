# -DSLP_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; use a build directory of its own.
option(SLP_SANITIZE "Build with ASan and UBSan" OFF)
if(SLP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
