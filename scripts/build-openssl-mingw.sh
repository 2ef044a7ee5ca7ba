#!/usr/bin/env bash
# Cross-builds OpenSSL with MinGW-w64 for the Windows programs' TLS: libssl
# and libcrypto alone, static, installed as PREFIX/include/openssl/*.h and
# PREFIX/lib/libssl.a, PREFIX/lib/libcrypto.a. The Windows programs then run
# the same TLS code as the Linux ones (docs/decisions.md, "TLS on Windows").
#
#   scripts/build-openssl-mingw.sh PREFIX
#   scripts/build-openssl-mingw.sh --version   prints the version it builds
#
# The source is Debian's source package, fetched and checked as
# build-librsync-mingw.sh fetches librsync's (a private apt configuration of
# our own deb-src lines; each file checked against the Sources index, whose
# hashes are signed in the suite's Release file; Debian's patches applied by
# dpkg-source, which checks the files against the .dsc once more; where the
# mirror gives out no packaging, the upstream tarball is checked against the
# .dsc and built as it is, with a note).
#
# A PREFIX that already holds this build (same version, same script and
# toolchain) is left alone; otherwise it is built again.
#
# The version is pinned so that every build of ours uses the same OpenSSL and
# a re-run needs no network to know it is up to date. To move to another
# version, change suite and version below to what the suite has
# (packages.debian.org/source/SUITE/openssl); a point release that replaces
# the version takes the old one out of the archive, and this script stops.
set -euo pipefail

suite=bookworm
version=3.0.20-1~deb12u2
mirror=${TANDREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mingw=x86_64-w64-mingw32

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
. "$(dirname "$self")/lib/debian-source.sh"
begin_mingw_build "$@"
stamp_text="openssl $version $recipe"
stamp=$prefix/.openssl-mingw
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ] &&
  [ -f "$prefix/lib/libssl.a" ] && [ -f "$prefix/lib/libcrypto.a" ] &&
  [ -f "$prefix/include/openssl/ssl.h" ] && [ -f "$prefix/include/openssl/opensslconf.h" ]; then
  exit 0
fi
echo "build-openssl-mingw: building OpenSSL $version for MinGW-w64 into $prefix"

# Whatever was there is no longer what the stamp says; remove the stamp first
# so that a build that fails halfway is never taken for a finished one.
rm -rf "$stamp" "$prefix/lib/libssl.a" "$prefix/lib/libcrypto.a" "$prefix/include/openssl"

work=$(mktemp -d "${TMPDIR:-/tmp}/openssl-mingw.XXXXXX")
trap 'rm -rf "$work"' EXIT
source_dir=$work/openssl-${version%-*}
unpack_debian_source build-openssl-mingw openssl "$version" "$work" "$source_dir"

# Only what TLS 1.2 and 1.3 with certificates needs, static: no tests,
# loadable modules, engines or shared objects, and only the libraries are
# made (build_libs: neither the openssl program nor the manuals, which 3.0
# has no switches for); no DTLS, SSL 3, compression, SRP, and none of the
# cipher and digest families that no suite we allow uses (docs/decisions.md,
# "TLS on Windows"). No configuration file is read at run time
# (no-autoload-config), so nothing on the Windows machine changes how the
# programs' TLS behaves; OPENSSLDIR, a path of the build machine, is thus
# never looked at, and neither are its default certificate paths (the
# client takes the system's store, platform/win32/system_roots_win32.cpp).
# The MinGW compilers are those of the toolchain file (POSIX threads).
cd "$source_dir"
CC=$mingw-gcc-posix CXX=$mingw-g++-posix AR=$mingw-ar RANLIB=$mingw-ranlib RC=$mingw-windres \
  ./Configure mingw64 --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
  no-shared no-tests no-module no-legacy no-engine no-dso \
  no-autoload-config no-dtls no-ssl3 no-comp no-srp no-srtp no-ct no-cms no-ts \
  no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-bf no-cast no-camellia no-aria no-seed \
  no-sm2 no-sm3 no-sm4 no-whirlpool no-md4 no-gost no-siphash no-scrypt
make -j2 build_libs >"$work/make.log" 2>&1 || {
  tail -n 40 "$work/make.log" >&2
  exit 1
}

install -D -m 644 libssl.a "$prefix/lib/libssl.a"
install -D -m 644 libcrypto.a "$prefix/lib/libcrypto.a"
mkdir -p "$prefix/include/openssl"
install -m 644 include/openssl/*.h "$prefix/include/openssl/"
echo "$stamp_text" >"$stamp"
echo "build-openssl-mingw: $prefix/lib/libssl.a, $prefix/lib/libcrypto.a"
