#!/usr/bin/env bash
# Installs what is missing and cross-builds the four Windows programs with
# MinGW-w64 into build-windows/bin/: TandrelServer.exe, TandrelClient.exe,
# scriptconv.exe, tildestrip.exe. Each is one static executable; nothing else
# has to be shipped beside it.
#
#   scripts/build-windows.sh           the programs only
#   scripts/build-windows.sh --tests [CMAKE_ARGUMENTS...]
#                                      the programs and the test programs
#
# BUILD_DIR overrides the folder (build-windows).
set -euo pipefail
cd "$(dirname "$0")/.."

tests=OFF
if [ "${1:-}" = "--tests" ]; then
  tests=ON
  shift
fi

scripts/install-deps.sh

build=${BUILD_DIR:-build-windows}
# librsync and OpenSSL have no MinGW packages; each is built from Debian's
# source (once per version), so a fresh clone needs nothing more than
# Debian's archive. Where the machine lets us (as root, on CI), the build is
# kept once per machine in /usr/local/lib/tandrel/mingw/NAME-VERSION, so a
# fresh clone does not spend ten minutes on it again; otherwise it goes into
# the build folder. Either way the library's script builds again when its
# version or its recipe has changed.
libraries=/usr/local/lib/tandrel/mingw
if ! { mkdir -p "$libraries" 2>/dev/null && [ -w "$libraries" ]; }; then
  libraries=
fi
library_prefix() {
  local name=$1
  if [ -n "$libraries" ]; then
    echo "$libraries/$name-$(scripts/build-$name-mingw.sh --version)"
  else
    echo "$build/$name-mingw"
  fi
}
librsync=$(library_prefix librsync)
scripts/build-librsync-mingw.sh "$librsync"
# OpenSSL, for TLS, the same way: the same TLS code as on Linux, linked
# statically into each program.
openssl=$(library_prefix openssl)
scripts/build-openssl-mingw.sh "$openssl"
# The libraries are looked for afresh each time: a build folder made before
# they moved (or before a new version, in a folder of its own) would keep
# the paths it found then.
cmake -S . -B "$build" -G Ninja -U 'OPENSSL_*' -U 'Librsync_*' -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DTANDREL_TESTS=$tests \
  -DLibrsync_ROOT="$(cd "$librsync" && pwd)" -DOPENSSL_ROOT_DIR="$(cd "$openssl" && pwd)" "$@"
if [ $tests = ON ]; then
  cmake --build "$build"
else
  cmake --build "$build" --target TandrelServer TandrelClient scriptconv tildestrip
fi
for program in TandrelServer TandrelClient scriptconv tildestrip; do
  test -f "$build/bin/$program.exe"
done
echo "build-windows: $build/bin/{TandrelServer,TandrelClient,scriptconv,tildestrip}.exe"
