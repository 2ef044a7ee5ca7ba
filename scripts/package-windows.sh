#!/usr/bin/env bash
# Cross-builds the four Windows programs (scripts/build-windows.sh) and packs
# them with sample settings files (demo/windows/: a server serving
# C:\Tandrel\served to the user demo, and a client script against it) into
# build-windows/Tandrel-windows-x86_64.zip, by CPack's ZIP generator from the
# build's install rules. Each program finds its settings file beside itself,
# under its own name with the extension .INI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-windows}
BUILD_DIR="$build" scripts/build-windows.sh

zip_path="$(cd "$build" && pwd)/Tandrel-windows-x86_64.zip"
rm -f "$zip_path"
# cpack's talk goes to a file of its own, shown only when it fails.
if ! (cd "$build" && cpack -G ZIP >cpack.log 2>&1); then
  cat "$build/cpack.log" >&2
  exit 1
fi
unzip -l "$zip_path"
