# Read by cpack: the .deb must install where its unit and cron example look.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The package is made from a build configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does), not "
    "${CPACK_PACKAGING_INSTALL_PREFIX}: its unit names /usr/bin/TandrelServer")
endif()
