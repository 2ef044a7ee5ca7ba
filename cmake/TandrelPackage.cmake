# What `cmake --install` puts where, and the packages CPack makes of it: a
# .deb on Linux (build it with scripts/package.sh, which configures the
# prefix /usr that the unit and the cron example name), a zip on Windows.

if(WIN32)
  # One folder that the zip unpacks to: the programs with their settings
  # files beside them, where each program looks for its own.
  install(TARGETS TandrelServer TandrelClient scriptconv tildestrip RUNTIME DESTINATION Tandrel)
  install(FILES ${CMAKE_SOURCE_DIR}/demo/windows/TandrelServer.INI
    ${CMAKE_SOURCE_DIR}/demo/windows/TandrelClient.INI DESTINATION Tandrel)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Tandrel-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
# Named after the package, not the project, as Debian has it.
set(TANDREL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tandrel)

install(TARGETS TandrelServer TandrelClient scriptconv tildestrip
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man pages are written in roff; Debian wants them compressed, and man
# reads them so everywhere. -n keeps the time out, so that the same page
# gives the same package.
set(TANDREL_MAN_PAGES TandrelServer TandrelClient scriptconv tildestrip)
set(TANDREL_MAN_GZ)
foreach(page ${TANDREL_MAN_PAGES})
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.1)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing the man page ${page}.1")
  list(APPEND TANDREL_MAN_GZ ${compressed})
endforeach()
add_custom_target(tandrel_man_pages ALL DEPENDS ${TANDREL_MAN_GZ})
install(FILES ${TANDREL_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit below the prefix (/usr/lib/systemd/system for /usr), where the
# package manager's units belong; /etc/systemd/system is the operator's.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/tandrel-server.service
  DESTINATION lib/systemd/system)

# The settings files hold passwords: only root and the group tandrel read
# them (the package's postinst gives them that group). The system's /etc for
# the prefix /usr, as the unit has it; else below the prefix, so that an
# install elsewhere (--prefix too) writes nothing outside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TANDREL_SETTINGS_DIR /etc/tandrel)
else()
  set(TANDREL_SETTINGS_DIR ${CMAKE_INSTALL_SYSCONFDIR}/tandrel)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/deploy/settings/server.ini
  ${CMAKE_SOURCE_DIR}/deploy/settings/client.ini
  DESTINATION ${TANDREL_SETTINGS_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# The same samples as examples, and the cron job as one: a job that moves
# files is started by the operator, never by installing.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/settings/server.ini
  ${CMAKE_SOURCE_DIR}/deploy/settings/client.ini
  ${CMAKE_SOURCE_DIR}/deploy/cron/tandrel-client
  DESTINATION ${TANDREL_DOC_DIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/debian/copyright DESTINATION ${TANDREL_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tandrel)
set(CPACK_PACKAGE_VENDOR "Tandrel")
set(CPACK_PACKAGE_CONTACT "Tandrel developers <tandrel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scripted file sync between machines over an FTP-like protocol")
set(CPACK_PACKAGE_DESCRIPTION
  "Tandrel keeps files in step between computers by script, mostly unattended.
TandrelServer serves one directory tree to the users of its settings file;
TandrelClient runs a sync script against it, comparing MD5 digests and moving
only the files that differ. scriptconv rewrites a sync script, tildestrip
drops the lines that begin with a tilde. A systemd unit for the server and a
cron example for the client are included.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/tandrel")
# useradd (passwd) for the postinst; the libraries from the programs
# themselves where dpkg-shlibdeps can tell, else the ones of Debian 12.
find_program(TANDREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TANDREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "passwd, libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libssl3 (>= 3.0.0), librsync2 (>= 2.3), libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4)")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
  ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
  ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
  ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The unit and the cron example name /usr/bin and /etc/tandrel: a package
# of another prefix would not match them.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/TandrelPackageCheck.cmake)
include(CPack)
