#!/usr/bin/env bash
# The benchmarks: bench/run.sh BUILD_DIR [--quick] [--only 3,4]   (./run bench)
# Builds the benchmark programs in BUILD_DIR if they are missing, then runs
# every contender against one rsdsim and prints the table; raw data and the
# plot go to bench/out/.
set -euo pipefail
BENCH=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: bench/run.sh BUILD_DIR [--quick] [--only FIGURES]}
shift
BUILD=$(cd "$BUILD" && pwd)
cmake --build "$BUILD" -j "$(nproc)" --target bench_floor bench_rexxhost bench_peer bench_relay bench_serial bench_wire rsdsim qvtrxr >/dev/null
# The bus client, where the tree has it: the notifications then come over
# the bus, as from any other program.
cmake --build "$BUILD" -j "$(nproc)" --target kzmsend >/dev/null 2>&1 || true
exec /usr/bin/python3 "$BENCH/bench.py" "$BUILD" "$@"
