# On macOS the libraries come from Homebrew. Its OpenSSL is keg-only (not
# linked into the prefix, so that it does not shadow the system's LibreSSL),
# hence the hints; a location the caller gave wins.
if(NOT APPLE)
  return()
endif()

find_program(SLP_BREW brew)
if(NOT SLP_BREW)
  return()
endif()

# The prefix of a Homebrew formula, empty when it is not installed.
function(slp_brew_prefix formula out)
  execute_process(COMMAND ${SLP_BREW} --prefix ${formula}
                  OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND IS_DIRECTORY "${prefix}")
    set(${out} "${prefix}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT OPENSSL_ROOT_DIR AND NOT DEFINED ENV{OPENSSL_ROOT_DIR})
  slp_brew_prefix(openssl@3 slp_openssl_prefix)
  if(slp_openssl_prefix)
    set(OPENSSL_ROOT_DIR "${slp_openssl_prefix}" CACHE PATH "OpenSSL's installation prefix")
  endif()
endif()

if(NOT Boost_DIR AND NOT Boost_ROOT AND NOT BOOST_ROOT AND NOT DEFINED ENV{Boost_ROOT}
   AND NOT DEFINED ENV{BOOST_ROOT})
  slp_brew_prefix(boost slp_boost_prefix)
  if(slp_boost_prefix)
    list(APPEND CMAKE_PREFIX_PATH "${slp_boost_prefix}")
  endif()
endif()
