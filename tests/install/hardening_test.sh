#!/bin/sh
# hardening_test.sh FILE...: each ELF file carries the hardening that
# dpkg-buildflags' hardening=+all asks for: every relocation done at load
# time (BIND_NOW) and its table read-only after (GNU_RELRO: full RELRO),
# a stack protector (it calls __stack_chk_fail), the fortified C library
# calls (it calls a __*_chk function), and, for a program, a
# position-independent executable.
set -eu
fail=0
no() { echo "FAIL: $*"; fail=1; }
for f in "$@"; do
    dynamic=$(readelf -dW "$f")
    echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || no "$f: no BIND_NOW"
    readelf -lW "$f" | grep -q GNU_RELRO || no "$f: no RELRO segment"
    imports=$(nm -D --undefined-only "$f" | awk '{ sub(/@.*/, "", $2); print $2 }')
    echo "$imports" | grep -qx __stack_chk_fail || no "$f: no stack protector"
    # As hardening-check does: a file that calls none of the C library's
    # functions that have a fortified form needs none.
    if echo "$imports" | grep -Eqx '(str(n?cpy|n?cat)|v?s?n?printf|read|fgets|recv(from)?|realpath|getcwd|poll|ppoll)'; then
        echo "$imports" | grep -Eqx '__[a-z_]+_chk' || no "$f: no fortified function"
    fi
    if readelf -lW "$f" | grep -q INTERP; then
        echo "$dynamic" | grep -Eq '\(FLAGS_1\).*PIE' || no "$f: not a position-independent executable"
    fi
done
[ $fail = 0 ] && echo "BIND_NOW, full RELRO, stack protector, fortify: $*"
exit $fail
