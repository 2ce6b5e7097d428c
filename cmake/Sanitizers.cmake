# -DSLP_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, -DSLP_TSAN=ON with ThreadSanitizer; each in a
# build directory of its own.
option(SLP_SANITIZE "Build with ASan and UBSan" OFF)
option(SLP_TSAN "Build with TSan" OFF)
if(SLP_SANITIZE AND SLP_TSAN)
  message(FATAL_ERROR "SLP_SANITIZE and SLP_TSAN exclude each other")
endif()
if(SLP_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SLP_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
