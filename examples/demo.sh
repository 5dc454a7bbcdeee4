#!/usr/bin/env bash
# Runs the tour against the RSD simulator on a pseudo-terminal.
# Usage: examples/demo.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'kill "$SIM" 2>/dev/null || true; wait "$SIM" 2>/dev/null || true; rm -rf "$WORK"' EXIT

# Its own lines (the device it made, again at a replug) go to a file.
"$BUILD/bin/rsdsim" --quiet --link "$WORK/com1" --log "$WORK/device.log" --control "$WORK/ctl" \
  >"$WORK/rsdsim.out" &
SIM=$!
for _ in $(seq 100); do [ -e "$WORK/com1" ] && break; sleep 0.05; done

# One control command to the simulator (the tour pulls its adapter and
# plugs it in again): silent on "ok", else the answer and status 1.
cat >"$WORK/rsdsim-ctl" <<EOF
#!/bin/sh
answer=\$("$BUILD/bin/rsdsim" --control "$WORK/ctl" --send "\$*") || { echo "rsdsim: \$answer" >&2; exit 1; }
EOF
chmod +x "$WORK/rsdsim-ctl"

export QVTRXR_COM1="$WORK/com1"
export QVTKZM_BUS="$WORK/bus"
# Regina looks in its add-on directory before the loader's path: an installed
# qvtrxr would be taken there, beside the build's kernel.
export REGINA_ADDON_DIR="$BUILD/lib"
export LD_LIBRARY_PATH="$BUILD/lib"
export PATH="$BUILD/bin:$PATH"
export RSDSIM_CTL="$WORK/rsdsim-ctl"
cd "$WORK"
echo "== examples/tour.rexx against rsdsim on $(readlink "$WORK/com1")"
regina "$HERE/tour.rexx" "$WORK/sample.txt"
echo "== the device received $(grep -c '^RX' "$WORK/device.log") frames"
