#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, no recovery) in build-fuzz/ and runs each for
# SECONDS, all at once.  Usage: tests/fuzz/run.sh [SECONDS]   (default 60)
#
# Each target starts from its committed corpus (tests/fuzz/corpus/<target>)
# and its dictionary (tests/fuzz/dict/<target>.dict); what it adds to the
# corpus stays in build-fuzz/fuzz-corpus/<target>, what it finds in
# build-fuzz/fuzz-findings/<target>/ (copy a finding into the committed
# corpus once it is fixed).  The exit status is 1 when a target found
# something.
set -euo pipefail
SECONDS_EACH=${1:-60}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$ROOT/build-fuzz
TARGETS=(reply rexxargs wsprintf bus frames)

FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVT_FUZZ=ON -DQVT_WERROR=ON \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/fuzz-corpus/$t" "$BUILD/fuzz-findings/$t"
  (cd "$BUILD/fuzz-findings/$t" &&
   "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
     -dict="$ROOT/tests/fuzz/dict/$t.dict" -artifact_prefix="$BUILD/fuzz-findings/$t/" \
     "$BUILD/fuzz-corpus/$t" "$ROOT/tests/fuzz/corpus/$t" >"$BUILD/fuzz-findings/$t.log" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FOUND; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz-findings/$t.log" | tail -1)
  echo "fuzz_$t: ${runs:-?} executions in ${SECONDS_EACH} s: $result (log: build-fuzz/fuzz-findings/$t.log)"
  if [ "$result" = FOUND ]; then
    grep -E 'FUZZ FINDING|ERROR|SUMMARY|runtime error' "$BUILD/fuzz-findings/$t.log" | head -5 || true
    ls "$BUILD/fuzz-findings/$t"/ 2>/dev/null | sed 's/^/  input: /'
  fi
done
exit $status
