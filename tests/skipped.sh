#!/usr/bin/env bash
# Lists the tests the last ctest run of each build skipped, with the reasons
# they gave; ctest itself names them but shows no reason.
#   tests/skipped.sh BUILD_DIR...
set -euo pipefail
(($#)) || { echo "usage: tests/skipped.sh BUILD_DIR..." >&2; exit 2; }
for build in "$@"; do
  log=$build/Testing/Temporary/LastTest.log
  [ -f "$log" ] || { echo "skipped.sh: $build has no test log" >&2; exit 1; }
  # A test's section opens with "N/M Testing: NAME"; GoogleTest writes
  # "FILE:LINE: Skipped", then the reason, up to "[  SKIPPED ] NAME".
  awk -v build="$build" '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
    / Skipped$/ && name != "" { reason = ""; inside = 1; next }
    inside && /^\[  SKIPPED \]/ { printf "%s: %s: %s\n", build, name, reason; inside = 0; next }
    inside { reason = reason == "" ? $0 : reason " " $0 }
  ' "$log"
done
