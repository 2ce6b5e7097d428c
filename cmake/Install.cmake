# What `cmake --install` puts where, and the Debian package CPack makes of
# it (`make package`). Only slp itself is installed: the emulator, the
# benchmarks and the tests stay in the build tree.
include(GNUInstallDirs)

set(SLP_MAINTAINER "The slp developers <slp-developers@example.org>")

install(TARGETS slp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and changelogs compressed, and gzip -n keeps
# the archive free of the name and time of the build.
set(slp_packaging_dir ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${slp_packaging_dir})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/docs/slp.1
             ${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
             ${PROJECT_SOURCE_DIR}/packaging/systemd/slp@.service)
function(slp_gzip source output)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${output}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed: ${status}")
  endif()
endfunction()

slp_gzip(${PROJECT_SOURCE_DIR}/docs/slp.1 ${slp_packaging_dir}/slp.1.gz)
install(FILES ${slp_packaging_dir}/slp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/launchd/com.slp.agent.plist
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The unit names the binary where this prefix installs it.
  file(READ packaging/systemd/slp@.service unit)
  string(REPLACE "/usr/bin/slp" "${CMAKE_INSTALL_FULL_BINDIR}/slp" unit "${unit}")
  file(WRITE ${slp_packaging_dir}/slp@.service "${unit}")
  # systemd looks for user units in lib/, never in a multiarch libdir.
  install(FILES ${slp_packaging_dir}/slp@.service DESTINATION lib/systemd/user)
endif()

# The changelog's date follows SOURCE_DATE_EPOCH when set, so that two
# builds of one tree give the same package.
set(SLP_DEB_VERSION ${PROJECT_VERSION})
string(TIMESTAMP SLP_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
# A native package (no Debian revision: the packaging lives upstream), so
# Debian's policy names the file changelog.gz.
configure_file(packaging/debian/changelog.in ${slp_packaging_dir}/changelog @ONLY)
slp_gzip(${slp_packaging_dir}/changelog ${slp_packaging_dir}/changelog.gz)
install(FILES ${slp_packaging_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES packaging/debian/slp.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME slp)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SLP_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "The slp developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forwarding proxy for one registry with TLS and API-key tokens")
set(CPACK_PACKAGE_DESCRIPTION
    "slp listens on 127.0.0.1 and forwards every HTTP request of local tools
(container tools, git, curl, package managers) to one registry, adding TLS
with an optional client certificate and a bearer session token obtained
from an API key. The tools speak plain HTTP to one loopback port and never
handle the registry's address, certificates or key.")
# The package installs where this tree was configured to (make package:
# /usr), so that the unit's path to slp holds.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary (dpkg-shlibdeps); the system's
# CA roots are read at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
include(CPack)
