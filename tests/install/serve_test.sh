#!/usr/bin/env bash
# serve_test.sh: the service's program as the unit runs it, from what the
# package installed: /usr/libexec/qvtrxr/qvtrxr-serve NAME, for a NAME
# without a procedure of its own in /etc/qvtrxr, runs the shipped serving
# procedure under regina; it sets up the installed rsdsim's device, its
# bus answers kzmsend, and SIGTERM ends it with status 0.
set -euo pipefail
work=$(mktemp -d)
sim= serve=
cleanup() {
    for p in $serve $sim; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$work/serve.err" ] && cat "$work/serve.err"; exit 1; }

name=check$$
[ ! -e "/etc/qvtrxr/$name.rexx" ] || fail "/etc/qvtrxr/$name.rexx exists"
rsdsim --quiet --link "$work/com1" --log "$work/device.log" >/dev/null &
sim=$!
for _ in $(seq 100); do [ -e "$work/com1" ] && break; sleep 0.05; done
mkdir -m 0700 "$work/bus"
env -i PATH=/usr/bin:/bin HOME="$work" QVTRXR_COM1="$work/com1" QVTKZM_BUS="$work/bus/bus" \
    /usr/libexec/qvtrxr/qvtrxr-serve "$name" >"$work/serve.out" 2>"$work/serve.err" &
serve=$!
for _ in $(seq 200); do
    grep -q 'is set up; serving' "$work/serve.out" 2>/dev/null && break
    kill -0 "$serve" 2>/dev/null || fail "qvtrxr-serve ended: $(cat "$work/serve.out")"
    sleep 0.05
done
grep -q 'is set up; serving' "$work/serve.out" || fail "the device was not set up: $(cat "$work/serve.out")"
status=$(QVTKZM_BUS="$work/bus/bus" kzmsend status) || fail "kzmsend status: $status"
case $status in "set up on COM1"*) ;; *) fail "kzmsend status: $status" ;; esac
kill -TERM "$serve"
rc=0
wait "$serve" || rc=$?
serve=
[ "$rc" = 0 ] || fail "qvtrxr-serve ended with $rc on SIGTERM"
echo "qvtrxr-serve $name: the shipped procedure set the device up, served kzmsend status, stopped on SIGTERM"
