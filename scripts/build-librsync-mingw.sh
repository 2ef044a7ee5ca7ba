#!/usr/bin/env bash
# Cross-builds librsync with MinGW-w64 for the Windows programs: the library
# alone, static (no rdiff, no popt, no compression, BLAKE2 from its own
# sources), installed as PREFIX/include/librsync.h, librsync_export.h and
# PREFIX/lib/librsync.a.
#
#   scripts/build-librsync-mingw.sh PREFIX
#   scripts/build-librsync-mingw.sh --version   prints the version it builds
#
# The source is Debian's source package, because Debian's archive is all that
# CI can reach. It is fetched with a private apt configuration (deb-src lines
# of our own, lists and cache in a temporary folder), so the system's apt
# sources stay as they are. apt checks each file against the Sources index,
# whose hashes are signed in the suite's Release file; the upstream tarball is
# checked once more against the .dsc when it is unpacked.
#
# A PREFIX that already holds this build (same version, same script and
# toolchain) is left alone; otherwise it is built again.
#
# The version is pinned so that every build of ours uses the same librsync and
# a re-run needs no network to know it is up to date. To move to another
# version, change suite and version below to what the suite has
# (packages.debian.org/source/SUITE/librsync); a point release that replaces
# the version takes the old one out of the archive, and this script stops.
set -euo pipefail

suite=bookworm
version=2.3.2-1
mirror=${TANDREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
. "$(dirname "$self")/lib/debian-source.sh"
begin_mingw_build "$@"
stamp_text="librsync $version $recipe"
stamp=$prefix/.librsync-mingw
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
  [ -f "$prefix/lib/librsync.a" ] && [ -f "$prefix/include/librsync.h" ] &&
  [ -f "$prefix/include/librsync_export.h" ]; then
  exit 0
fi
echo "build-librsync-mingw: building librsync $version for MinGW-w64 into $prefix"

# Whatever was there is no longer what the stamp says; remove the stamp first
# so that a build that fails halfway is never taken for a finished one.
rm -f "$stamp" "$prefix/lib/librsync.a" "$prefix/include/librsync.h" \
  "$prefix/include/librsync_export.h"

work=$(mktemp -d "${TMPDIR:-/tmp}/librsync-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
source_dir=$work/librsync-${version%-*}
unpack_debian_source build-librsync-mingw librsync "$version" "$work" "$source_dir"

# Optional packages are kept out so that nothing of the build machine (or of
# the MinGW root) slips into the library: popt is only rdiff's, zlib and
# bzip2 only the unfinished compression's, and the bundled BLAKE2 is used.
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_RDIFF=OFF -DENABLE_COMPRESSION=OFF -DENABLE_TRACE=OFF \
  -DUSE_LIBB2=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_POPT=ON -DCMAKE_DISABLE_FIND_PACKAGE_BZip2=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_libb2=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON
# Only the library: librsync's own test programs are part of its "all".
cmake --build "$work/build" --target rsync

install -D -m 644 "$work/build/librsync.a" "$prefix/lib/librsync.a"
install -D -m 644 "$source_dir/src/librsync.h" "$prefix/include/librsync.h"
install -D -m 644 "$source_dir/src/librsync_export.h" "$prefix/include/librsync_export.h"
echo "$stamp_text" >"$stamp"
echo "build-librsync-mingw: $prefix/lib/librsync.a"
