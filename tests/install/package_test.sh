#!/bin/sh
# package_test.sh DIR VERSION EXPORTS LIBDIR ADDONDIR: the Debian package
# that DIR holds: its name and version, the runtime dependencies it
# declares, and its contents, unpacked: every file under /usr, the files of
# an install (files_test.sh, LIBDIR and ADDONDIR relative to /usr), and the
# exports of its libraries (EXPORTS: the directory of the export check).
set -eu
deb=$(ls "$1"/*.deb)
version=$2
exports=$3
libdir=$4
addon=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
no() { echo "FAIL: $*"; fail=1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qvtrxr ] || no "package name '$(field Package)'"
[ "$(field Version)" = "$version" ] || no "version '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || no "architecture '$(field Architecture)'"
# The package names alone, without their versions.
depends=$(field Depends | tr ',' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sort | tr '\n' ' ')
[ "$depends" = "libc6 libgcc-s1 libregina3 libssl3 libstdc++6 " ] ||
    no "Depends: $(field Depends)"
[ "$(field Recommends)" = regina-rexx ] || no "Recommends: '$(field Recommends)'"

outside=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v -e '^\./$' -e '^\./usr/' || true)
[ -z "$outside" ] && echo "every file lies under /usr" || no "files outside /usr: $outside"

dpkg-deb -x "$deb" "$work/root"
"$here/files_test.sh" "$work/root/usr" "$libdir" "$addon" || fail=1
"$exports/check_exports.sh" "$work/root/usr/$addon/libqvtrxr.so" "$exports/libqvtrxr.txt" || fail=1
"$exports/check_exports.sh" "$work/root/usr/$libdir/libqvtkzm.so.2" "$exports/libqvtkzm.txt" || fail=1
[ $fail = 0 ] && echo "$(basename "$deb"): Depends: $(field Depends)"
exit $fail
