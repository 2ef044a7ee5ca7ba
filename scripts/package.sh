#!/usr/bin/env bash
# Builds the four programs in Release into build-package/ (BUILD_DIR
# overrides it) and makes the Debian package of them with CPack:
# build-package/tandrel_<version>_amd64.deb, whose path is the last line
# printed. Install it with apt-get install ./tandrel_<version>_amd64.deb.
#
# The prefix is /usr, as the package's service unit and cron example name
# /usr/bin. Installs what building needs when it is missing (the demo's
# set); dpkg-shlibdeps (dpkg-dev) then computes the package's dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --demo

build=${BUILD_DIR:-build-package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTANDREL_TESTS=OFF -DTANDREL_BENCH=OFF >/dev/null
cmake --build "$build"
# cpack's talk goes to a file of its own, shown only when it fails.
if ! (cd "$build" && cpack -G DEB >cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
deb=$(ls -t "$build"/tandrel_*_*.deb | head -n 1)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
