#!/bin/sh
# Builds a benchmark in Release and runs it; the other arguments go to it.
#   run.sh [-n ROUNDS] [FILE]   md5_bench: one file against md5sum
#   run.sh --lanes [-n ROUNDS]  md5_lanes_bench: many files at once, per kernel
# BUILD_DIR is taken relative to the repository root.
set -eu
PROGRAM=md5_bench
if [ "${1:-}" = "--lanes" ]; then
  PROGRAM=md5_lanes_bench
  shift
fi
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD="$ROOT/${BUILD_DIR:-build-bench}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTANDREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j"${JOBS:-2}" "$PROGRAM" >/dev/null
exec "$BUILD/bin/$PROGRAM" "$@"
