# What `cmake --install` puts where, and the Debian package that CPack makes
# of it (`make package`, or `cpack` in a build folder). Paths are relative to
# the prefix: /usr in the package.
include(GNUInstallDirs)

install(TARGETS papertrim papertrim-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/papertrim.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/papertrim.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page, with the version in its footer, compressed as Debian
# installs manual pages (-n: no name or time inside, so the same page gives
# the same bytes).
configure_file(${PROJECT_SOURCE_DIR}/packaging/papertrim-cli.1.in
  ${CMAKE_BINARY_DIR}/packaging/papertrim-cli.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/papertrim-cli.1.gz
  COMMAND gzip -9 -n -k -f papertrim-cli.1
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/papertrim-cli.1
  VERBATIM)
add_custom_target(papertrim_man ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/papertrim-cli.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/papertrim-cli.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A package is made only of an optimised build without sanitizers: a Debug
# or checked build would install slow programs that need the sanitizer
# runtimes. Such a build folder gets no CPack configuration (an earlier one
# is removed), so `cpack` there stops at once.
if(PT_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(STATUS "No package from this build (CMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}, "
    "PT_SANITIZE=${PT_SANITIZE}): make one from a Release or RelWithDebInfo build")
  file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
  return()
endif()

# Fields of the package that a release may set to its own.
set(PT_PACKAGE_MAINTAINER "Papertrim developers <papertrim@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(PT_PACKAGE_HOMEPAGE "https://papertrim.example.org/"
  CACHE STRING "Homepage field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME papertrim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Papertrim developers")
set(CPACK_PACKAGE_CONTACT ${PT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "makes Office documents smaller and strips their metadata")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Papertrim recompresses the pictures inside Word, Excel and PowerPoint files\n"
  "(.docx, .xlsx, .pptx) under one of three presets or towards a size you name,\n"
  "keeps scanned certificates and contracts legible, rates every replaced\n"
  "picture's legibility risk in a report, removes embedded fonts that every\n"
  "recipient already has, and strips identifying metadata.\n"
  "\n"
  "Everything happens on this computer: papertrim serves its page on\n"
  "127.0.0.1 and opens the browser on it; papertrim-cli runs the same engine\n"
  "from the command line.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # papertrim_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PT_PACKAGE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the distribution: dpkg-shlibdeps names the
# packages that hold the ones the programs link; xdg-open opens the browser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# The build keeps debug information (-g) even when optimised; the package
# does not need it, and is a fraction of the size without.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
include(CPack)
