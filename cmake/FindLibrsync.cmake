# Finds librsync (rolling checksums, signatures, deltas and patches) and
# provides the imported target Librsync::Librsync.
#
# On Linux it is the distribution's (Debian: librsync-dev). For Windows the
# build script builds it for MinGW-w64 and passes its prefix as
# Librsync_ROOT.
find_path(Librsync_INCLUDE_DIR librsync.h)
find_library(Librsync_LIBRARY NAMES rsync librsync)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Librsync REQUIRED_VARS Librsync_LIBRARY Librsync_INCLUDE_DIR)

if(Librsync_FOUND AND NOT TARGET Librsync::Librsync)
  add_library(Librsync::Librsync UNKNOWN IMPORTED)
  set_target_properties(Librsync::Librsync PROPERTIES
    IMPORTED_LOCATION "${Librsync_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Librsync_INCLUDE_DIR}")
endif()
mark_as_advanced(Librsync_INCLUDE_DIR Librsync_LIBRARY)
