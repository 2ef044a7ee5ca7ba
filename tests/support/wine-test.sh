#!/usr/bin/env bash
# Runs a Windows test program under Wine (wine-run.sh) for CTest and for
# GoogleTest's listing of its cases: wine-test.sh PROGRAM.exe [ARGUMENTS...]
#
# Now and then Wine ends a program before it has run a line of it: a failed
# status within a fraction of a second and not a byte written. A GoogleTest
# program always writes to standard output first, so a run that failed and
# wrote nothing there never reached the tests; it is started once more, and
# that is said on standard error. A program that fails after writing
# anything is never started again, so no failing test is hidden.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp "${TMPDIR:-/tmp}/wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT

for attempt in 1 2; do
  : >"$out"
  "$here/wine-run.sh" "$@" | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" = 0 ] || [ -s "$out" ] || [ "$attempt" = 2 ]; then
    exit "$status"
  fi
  echo "wine-test: $1 ended with status $status before writing anything; started once more" >&2
done
