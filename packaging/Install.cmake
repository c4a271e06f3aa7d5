# What `cmake --install` puts in place, and the Debian package CPack makes of it
# (scripts/package.sh). Included by the top-level CMakeLists.txt when the window is built.
include(GNUInstallDirs)

install(TARGETS quolentest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window's module, where the program looks for it from its own folder (CMakeLists.txt).
install(TARGETS quolenwindow_module LIBRARY DESTINATION ${QUOLEN_WINDOW_MODULE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quolentest.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quolentest.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page carries the project's version; Debian wants it and the changelog compressed.
configure_file(${CMAKE_SOURCE_DIR}/packaging/quolentest.1 ${CMAKE_BINARY_DIR}/quolentest.1 @ONLY)
string(TIMESTAMP QUOLEN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/quolentest.1.gz ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c quolentest.1 > quolentest.1.gz
  COMMAND gzip -9 -n -c changelog > changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/quolentest.1 ${CMAKE_BINARY_DIR}/changelog
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
add_custom_target(quolen_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/quolentest.1.gz
  ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/quolentest.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME changelog.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quolentest)
set(CPACK_PACKAGE_VENDOR "The Quolen test developers")
set(CPACK_PACKAGE_CONTACT "The Quolen test developers <quolentest@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop test server for HTTP")
set(CPACK_PACKAGE_DESCRIPTION
  "A small window with a port field, a reply text and a start button: every GET,\n\
HEAD or POST request on that port, over IPv4 and IPv6, gets the text as its\n\
reply. The same server runs without the window from a terminal, for scripts\n\
and CI, with a status, headers, a delay and limits of your choice.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no library dependency names them: OpenSSL's libssl (opened by name for
# TLS; the package that holds the one built against, libssl3 on Debian 12, from 3.0.0, where
# every function called is), Qt's display plugins, and the font the window's layout was made for.
get_filename_component(QUOLEN_LIBSSL_FILE "${OPENSSL_SSL_LIBRARY}" REALPATH)
execute_process(COMMAND dpkg-query -S "${QUOLEN_LIBSSL_FILE}" OUTPUT_VARIABLE QUOLEN_LIBSSL_OWNER
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^([^:,]+).*" "\\1" QUOLEN_LIBSSL_PACKAGE "${QUOLEN_LIBSSL_OWNER}")
if(QUOLEN_LIBSSL_PACKAGE STREQUAL "")
  set(QUOLEN_LIBSSL_PACKAGE libssl3)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QUOLEN_LIBSSL_PACKAGE} (>= 3.0.0), qt6-qpa-plugins, fonts-wine")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "media-types")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the program's own files: the tests and benchmarks install nothing.
include(CPack)
