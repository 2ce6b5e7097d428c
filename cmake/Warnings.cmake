# Warnings are set per target so that third-party code is never held to them.
function(slp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor)
endfunction()

# A package library: sources of one folder under src/, linked to its dependencies.
#   slp_library(<name> SOURCES ... [DEPS ...])
function(slp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  slp_warnings(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
