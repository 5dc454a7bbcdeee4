#!/bin/sh
# files_test.sh PREFIX LIBDIR ADDONDIR [MANSUFFIX]: what an install put
# under PREFIX (LIBDIR and ADDONDIR relative to it): the files a user
# needs, and no RUNPATH that leads anywhere but relative to the file itself.
# MANSUFFIX is the manual pages' (.gz in the Debian packages).
set -eu
prefix=$1
libdir=$prefix/$2
addon=$prefix/$3
mansuffix=${4:-}
fail=0
no() { echo "FAIL: $*"; fail=1; }

for f in bin/kzmsend bin/rsdsim \
         include/qvtkzm/qvtkzm.h include/qvtkzm/kzmbusproto.h include/qvtkzm/kzmclient.h include/qvtkzm/kzmclient_c.h \
         include/qvtkzm/kzmapi.h include/qvtrxr/rxrcontract.h include/qvtrxr/rxrclient.h \
         include/qvtrxr/rxrclient_c.h \
         "share/man/man1/kzmsend.1$mansuffix" "share/man/man1/rsdsim.1$mansuffix" \
         "share/man/man7/qvtrxr.7$mansuffix" "share/man/man7/qvtkzm-bus.7$mansuffix" \
         share/bash-completion/completions/kzmsend share/bash-completion/completions/rsdsim \
         lib/python3/dist-packages/qvtrxr/__init__.py share/qvtrxr/serve.rexx \
         lib/sysusers.d/qvtrxr.conf; do
    [ -f "$prefix/$f" ] || no "$f is not installed"
done
[ -x "$prefix/libexec/qvtrxr/qvtrxr-serve" ] || no "libexec/qvtrxr/qvtrxr-serve is not installed, or not executable"
# The unit: under the prefix, or where Debian's systemd looks (/lib).
unit=$prefix/lib/systemd/system/qvtrxr@.service
[ -f "$unit" ] || unit=$prefix/../lib/systemd/system/qvtrxr@.service
[ -f "$unit" ] || no "the unit qvtrxr@.service is not installed"
for f in serve.rexx qvtrxr.conf 60-rsd.rules; do
    [ -f "$prefix/share/doc/qvtrxr/examples/$f" ] || no "the example $f is not installed"
done
[ -f "$addon/libqvtrxr.so" ] || no "libqvtrxr.so is not in $addon"
for link in QVTRXR.DLL libQVTRXR.DLL.so; do
    [ "$(readlink "$addon/$link" || true)" = libqvtrxr.so ] || no "$addon/$link is no link to libqvtrxr.so"
done
[ "$(readlink "$libdir/libqvtkzm.so" || true)" = libqvtkzm.so.1 ] || no "libqvtkzm.so does not lead to libqvtkzm.so.1"
[ -f "$libdir/pkgconfig/qvtkzm.pc" ] || no "qvtkzm.pc is not installed"
[ -f "$libdir/pkgconfig/qvtrxrclient.pc" ] || no "qvtrxrclient.pc is not installed"
[ "$(readlink "$libdir/libqvtrxrclient.so" || true)" = libqvtrxrclient.so.1 ] || no "libqvtrxrclient.so does not lead to libqvtrxrclient.so.1"
soname=$(readelf -d "$libdir/libqvtkzm.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqvtkzm.so.1 ] || no "libqvtkzm's SONAME is '$soname'"
[ ! -e "$prefix/include/qvtkzm/kzmtrace.h" ] || no "kzmtrace.h (for tests) is installed"

for f in $(find "$prefix" -type f); do
    head -c 4 "$f" | grep -q ELF || continue
    readelf -d "$f" | grep -q '(RPATH)' && no "$f has an RPATH"
    runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    for entry in $(echo "$runpath" | tr ':' ' '); do
        case $entry in
        '$ORIGIN' | '$ORIGIN/'*) ;;
        *) no "$f has the RUNPATH entry $entry" ;;
        esac
    done
done
[ $fail = 0 ] && echo "every installed file is in place; RUNPATHs are relative to \$ORIGIN"
exit $fail
