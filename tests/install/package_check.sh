#!/bin/sh
# package_check.sh SOURCE: ./run package --check, on a machine where it may
# install packages: a Debian one (dpkg), as root or with sudo that asks
# for no password, and with none of the packages installed already (the
# check would purge them).  Elsewhere it is skipped (77), saying why.
set -eu
src=$1
skip() { echo "skipped: $*"; exit 77; }
command -v dpkg >/dev/null && command -v apt-get >/dev/null || skip "no dpkg and apt-get: not a Debian machine"
[ "$(id -u)" = 0 ] || { command -v sudo >/dev/null && sudo -n true 2>/dev/null; } ||
    skip "not root, and no sudo that asks for no password"
# Every package the source builds, as debian/control names them.
for p in $(sed -n 's/^Package: *//p' "$src/debian/control"); do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv ' not-installed$'; then
        skip "$p is installed on this machine, and the check would purge it"
    fi
done
exec "$src/run" package --check
