#!/usr/bin/env bash
# The demo installs what building and running the programs takes, and none
# of the tools that only the tests use (the Windows build, its test runner,
# the screenshots, the fuzzers, the stock peers).
set -euo pipefail
script=$1
demo=$(bash "$script" --demo --list)
full=$(bash "$script" --list)
status=0
for needed in g++ cmake ninja-build libssl-dev librsync-dev qt6-base-dev; do
  grep -qx "$needed" <<<"$demo" || { echo "the demo lacks $needed" >&2; status=1; }
done
for tool in g++-mingw-w64-x86-64-posix wine64 fonts-wine xdotool imagemagick clang zip \
  lftp vsftpd xvfb libgtest-dev; do
  if grep -qx "$tool" <<<"$demo"; then
    echo "the demo installs $tool, which only the tests use" >&2
    status=1
  fi
done
# Whatever the demo installs, the tests install too.
while read -r package; do
  grep -qx "$package" <<<"$full" || { echo "$package is the demo's alone" >&2; status=1; }
done <<<"$demo"
exit "$status"
