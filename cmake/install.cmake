# Install rules and the Debian package. A sysop gets the program and its manual page;
# the Debian package compresses the page and adds its copyright file
# (cmake/deb-staging.cmake).
include(GNUInstallDirs)

install(TARGETS pelmorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/pelmorix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(PELMORIX_PACKAGE_MAINTAINER "Pelmorix Maintainers <maintainers@pelmorix.invalid>"
    CACHE STRING "Maintainer named in the Debian package (name <address>)")

set(CPACK_PACKAGE_NAME pelmorix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pelmorix")
set(CPACK_PACKAGE_CONTACT "${PELMORIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "check and clean ZIP archives uploaded to a bulletin-board system")
# Kept in lines of less than 80 characters, as a Debian package description must be.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Pelmorix checks ZIP archives uploaded to a bulletin-board system for ANSI\n"
  "escape sequences in the archive comment and in file comments, above all\n"
  "keyboard reassignments, and removes them in place, filling with blanks so\n"
  "that no length or offset changes. On request it clears the hidden, system\n"
  "and read-only attributes of MS-DOS entries. The archive keeps its date and\n"
  "time. It prints one report line per archive, can append to an impropriety\n"
  "log and a comment log, and tells a calling script through its exit code\n"
  "what it found.")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-staging.cmake)
set(CPACK_PELMORIX_SOURCE_DIR ${PROJECT_SOURCE_DIR})

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELMORIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's dependencies (libc, libstdc++) are read from the binary where the
# Debian tool for it is present; without it the package simply lists none.
find_program(PELMORIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(PELMORIX_DPKG_SHLIBDEPS)
if(PELMORIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)
