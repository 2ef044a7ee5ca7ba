#!/usr/bin/env bash
# Cross-builds librsync with MinGW-w64 for the Windows programs: the library
# alone, static (no rdiff, no popt, no compression, BLAKE2 from its own
# sources), installed as PREFIX/include/librsync.h, librsync_export.h and
# PREFIX/lib/librsync.a.
#
#   scripts/build-librsync-mingw.sh PREFIX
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

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 PREFIX" >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
toolchain=$(dirname "$self")/../cmake/mingw-w64-x86_64.cmake

# The recipe is part of what was built: a change to this script or to the
# toolchain file must not leave an older build in place.
recipe=$(cat "$self" "$toolchain" | sha256sum | cut -d' ' -f1)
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
# Run as root, apt downloads as its own user (_apt), which must reach the
# lists and the download folder.
chmod 755 "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$work/lists/partial" "$work/download"
fi

echo "deb-src [signed-by=$keyring] $mirror $suite main" >"$work/sources.list"
apt_options=(-q -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
apt-get "${apt_options[@]}" update

# Each file of the source package with the hash that the signed index gives it.
uris=$(cd "$work/download" && apt-get "${apt_options[@]}" source --print-uris "librsync=$version" |
  grep "^'" || true)
if [ -z "$uris" ]; then
  echo "build-librsync-mingw: Debian's $suite has no source package librsync $version;" \
    "set version in $self to the one it has" >&2
  exit 1
fi
dsc=
orig=
packaging=
while read -r uri name _ hash; do
  uri=${uri#\'}
  uri=${uri%\'}
  case $name in
    *.dsc) dsc=$work/download/$name ;;
    *.orig.tar.*) orig=$work/download/$name ;;
    *.debian.tar.*) packaging=$work/download/$name ;;
    *) continue ;;
  esac
  if [ "$work/download/$name" = "$packaging" ]; then
    # Debian's packaging only matters for its patches; the library is built
    # without them where the archive does not give it out (some mirrors
    # carry only the .dsc and the upstream tarball).
    if ! /usr/lib/apt/apt-helper -q download-file "$uri" "$work/download/$name" "$hash"; then
      echo "build-librsync-mingw: note: $name cannot be had; building the upstream source without Debian's changes" >&2
      rm -f "$work/download/$name"
      packaging=
    fi
  else
    /usr/lib/apt/apt-helper -q download-file "$uri" "$work/download/$name" "$hash"
  fi
done <<<"$uris"
if [ -z "$dsc" ] || [ -z "$orig" ]; then
  echo "build-librsync-mingw: the source package lacks its .dsc or upstream tarball" >&2
  exit 1
fi

source_dir=$work/librsync-${version%-*}
if [ -n "$packaging" ]; then
  # dpkg-source checks every file against the .dsc and applies Debian's
  # patches (debian/patches/series), which is what Debian builds.
  dpkg-source --no-copy -x "$dsc" "$source_dir"
else
  expected=$(awk -v name="$(basename "$orig")" '
    /^Checksums-Sha256:/ { section = 1; next }
    /^[^ ]/ { section = 0 }
    section && $3 == name { print $1 }' "$dsc")
  actual=$(sha256sum "$orig" | cut -d' ' -f1)
  if [ -z "$expected" ] || [ "$expected" != "$actual" ]; then
    echo "build-librsync-mingw: $(basename "$orig") does not match the SHA-256 in $(basename "$dsc")" >&2
    exit 1
  fi
  mkdir "$source_dir"
  tar -xf "$orig" -C "$source_dir" --strip-components=1
fi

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
