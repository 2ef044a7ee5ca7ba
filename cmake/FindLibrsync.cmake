# Finds librsync (rolling checksums, signatures, deltas and patches) and
# provides the imported target Librsync::Librsync.
#
# On Linux it is the distribution's (Debian: librsync-dev). For Windows the
# build script builds it for MinGW-w64 and passes its prefix as
# Librsync_ROOT.
if(CMAKE_CROSSCOMPILING AND Librsync_ROOT)
  # The toolchain confines searches to the target's root (MinGW's), where a
  # librsync built by us does not live; the prefix we were given is searched
  # as it is, and only it, so that the build machine's own librsync is never
  # taken for the target's.
  find_path(Librsync_INCLUDE_DIR librsync.h
    PATHS "${Librsync_ROOT}" PATH_SUFFIXES include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(Librsync_LIBRARY NAMES rsync librsync
    PATHS "${Librsync_ROOT}" PATH_SUFFIXES lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_path(Librsync_INCLUDE_DIR librsync.h)
  find_library(Librsync_LIBRARY NAMES rsync librsync)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Librsync REQUIRED_VARS Librsync_LIBRARY Librsync_INCLUDE_DIR)

if(Librsync_FOUND AND NOT TARGET Librsync::Librsync)
  add_library(Librsync::Librsync UNKNOWN IMPORTED)
  set_target_properties(Librsync::Librsync PROPERTIES
    IMPORTED_LOCATION "${Librsync_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Librsync_INCLUDE_DIR}")
  # On Windows librsync_export.h declares the API __declspec(dllimport)
  # unless told the library is static; a static library then fails to link
  # (__imp_ symbols). A MinGW import library ends in .dll.a, a static one in
  # a plain .a.
  if(WIN32 AND Librsync_LIBRARY MATCHES "\\.a$" AND NOT Librsync_LIBRARY MATCHES "\\.dll\\.a$")
    set_property(TARGET Librsync::Librsync APPEND PROPERTY
      INTERFACE_COMPILE_DEFINITIONS LIBRSYNC_STATIC_DEFINE)
  endif()
endif()
mark_as_advanced(Librsync_INCLUDE_DIR Librsync_LIBRARY)
