#!/usr/bin/env bash
# deb_test.sh DIR SOURCE: the Debian packages that dpkg-buildpackage made
# in DIR from SOURCE, as a user gets them:
#   - their names, version and dependencies (only rsdsim needs libssl3),
#     and which package holds each file;
#   - lintian --pedantic: no error, no warning, and every info or pedantic
#     tag that stays named in the README's packaging section;
#   - installed on this machine: the hardening of every binary, then the
#     README's example, kzmsend and a C client built with pkg-config, from
#     the installed files alone (run_test.sh);
#   - removed and purged: nothing of what dpkg -L listed is left behind.
# Needs root (or sudo without a password) and refuses to run over packages
# of these names that are installed already, which it would purge.
set -euo pipefail
dir=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
installed=()
known() { # known PACKAGE: dpkg has the package, installed or its configuration
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -qv ' not-installed$'
}
purge() { # purges what this check installed and dpkg still knows
    local left=()
    for p in "${installed[@]}"; do if known "$p"; then left+=("$p"); fi; done
    if ((${#left[@]})); then $sudo dpkg -P "${left[@]}" >/dev/null; fi
    installed=()
}
trap 'purge; rm -rf "$work"' EXIT
fail=0
no() { echo "FAIL: $*"; fail=1; }
sudo=""; [ "$(id -u)" = 0 ] || sudo="sudo -n"

# The packages, and what each may depend on (names only: the versions are
# dpkg-shlibdeps' and the symbols file's).  A new library or program adds
# a line here, one to owner() below, and its debian/*.install.
PACKAGES=(libqvtkzm1 libqvtrxrclient1 libqvtkzm-dev qvtrxr rsdsim python3-qvtrxr)
declare -A DEPENDS=(
    [libqvtkzm1]="libc6 libgcc-s1 libstdc++6 libsystemd0"
    [libqvtrxrclient1]="libc6 libgcc-s1 libqvtkzm1 libstdc++6"
    [libqvtkzm-dev]="libqvtkzm1 libqvtrxrclient1"
    [qvtrxr]="libc6 libgcc-s1 libqvtkzm1 libqvtrxrclient1 libregina3 libstdc++6 systemd|systemd-standalone-sysusers|systemd-sysusers"
    [rsdsim]="libc6 libgcc-s1 libssl3 libstdc++6"
    [python3-qvtrxr]="python3:any"
)
# The packages of every architecture (pure Python); the others are built for this one.
ARCH_ALL=(python3-qvtrxr)
DBGSYM=(libqvtkzm1-dbgsym libqvtrxrclient1-dbgsym qvtrxr-dbgsym rsdsim-dbgsym)

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=lib/$multiarch
owner() { # owner PATH: the package that must hold the file PATH (./usr/...)
    case $1 in
    ./usr/share/doc/*/copyright | ./usr/share/doc/*/changelog.gz)
        echo "$1" | cut -d/ -f5 ;;
    ./usr/lib/debug/* | ./usr/share/doc/*-dbgsym) echo dbgsym ;;
    ./usr/$libdir/libqvtkzm.so.*) echo libqvtkzm1 ;;
    ./usr/$libdir/libqvtrxrclient.so.*) echo libqvtrxrclient1 ;;
    ./usr/include/qvtkzm/* | ./usr/include/qvtrxr/* | ./usr/$libdir/libqvtkzm.so | \
    ./usr/$libdir/libqvtrxrclient.so | ./usr/$libdir/pkgconfig/qvtkzm.pc | \
    ./usr/$libdir/pkgconfig/qvtrxrclient.pc)
        echo libqvtkzm-dev ;;
    ./usr/$libdir/regina-rexx/*/* | ./usr/bin/kzmsend | ./usr/share/doc/qvtrxr/* | \
    */completions/kzmsend | ./usr/share/man/man1/kzmsend.1.gz | ./usr/share/man/man7/qvtrxr.7.gz | \
    ./usr/share/man/man7/qvtkzm-bus.7.gz | \
    ./lib/systemd/system/qvtrxr@.service | ./usr/lib/sysusers.d/qvtrxr.conf | \
    ./usr/libexec/qvtrxr/qvtrxr-serve | ./usr/share/qvtrxr/serve.rexx)
        echo qvtrxr ;;
    ./usr/bin/rsdsim | */completions/rsdsim | ./usr/share/man/man1/rsdsim.1.gz) echo rsdsim ;;
    ./usr/lib/python3/dist-packages/qvtrxr/*) echo python3-qvtrxr ;;
    *) echo "no package" ;;
    esac
}

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
project=$(sed -n 's/^project(qvtrxr VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ "$version" = "$project" ] || no "debian/changelog is at $version, the project at $project"
arch=$(dpkg --print-architecture)
deb() { # deb PACKAGE: its file
    local a=$arch p
    for p in "${ARCH_ALL[@]}"; do [ "$p" = "$1" ] && a=all; done
    echo "$dir/${1}_${version}_$a.deb"
}
debs=()
for p in "${PACKAGES[@]}" "${DBGSYM[@]}"; do
    [ -f "$(deb "$p")" ] && debs+=("$(deb "$p")") || no "$p was not built"
done
[ $fail = 0 ] || exit 1
extra=$(ls "$dir"/*.deb | grep -vxF "$(printf '%s\n' "${debs[@]}")" || true)
[ -z "$extra" ] || no "packages nobody asked for: $extra"

# What each package declares.
names() { tr ',' '\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort | tr '\n' ' '; }
for p in "${PACKAGES[@]}"; do
    depends=$(dpkg-deb -f "$(deb "$p")" Depends)
    [ "$(echo "$depends" | names)" = "${DEPENDS[$p]} " ] || no "$p: Depends: $depends"
    case " $(echo "$depends" | names)" in
    *" libssl3 "*) [ "$p" = rsdsim ] || no "$p depends on libssl3: only rsdsim may" ;;
    *) [ "$p" != rsdsim ] || no "rsdsim does not depend on libssl3" ;;
    esac
done
[ "$(dpkg-deb -f "$(deb libqvtkzm-dev)" Depends)" = "libqvtkzm1 (= $version), libqvtrxrclient1 (= $version)" ] ||
    no "libqvtkzm-dev does not depend on this very libqvtkzm1 and libqvtrxrclient1"
[ "$(dpkg-deb -f "$(deb qvtrxr)" Recommends)" = regina-rexx ] || no "qvtrxr does not recommend regina-rexx"
[ $fail = 0 ] && echo "qvtrxr: Depends: $(dpkg-deb -f "$(deb qvtrxr)" Depends); rsdsim alone needs libssl3"

# Which package holds what; and together, without the debugging symbols,
# they are the install.
for d in "${debs[@]}"; do
    p=$(dpkg-deb -f "$d" Package)
    while read -r path; do
        want=$(owner "$path")
        case $want/$p in dbgsym/*-dbgsym | "$p/$p") ;; *) no "$path is in $p, not in $want" ;; esac
    done < <(dpkg-deb -c "$d" | awk '$1 !~ /^d/ { print $6 }')
done
for p in "${PACKAGES[@]}"; do dpkg-deb -x "$(deb "$p")" "$work/root"; done
addon=$(cd "$work/root/usr" && dirname "$(ls "$libdir"/regina-rexx/*/libqvtrxr.so)")
"$here/files_test.sh" "$work/root/usr" "$libdir" "$addon" .gz || fail=1
"$src/tests/exports/check_exports.sh" "$work/root/usr/$addon/libqvtrxr.so" "$src/tests/exports/libqvtrxr.txt" || fail=1
"$src/tests/exports/check_exports.sh" "$work/root/usr/$libdir/libqvtkzm.so.1" "$src/tests/exports/libqvtkzm.txt" || fail=1

# lintian, pedantic.  The README lists the infos that stay, and why.
status=0
lintian --pedantic -I --tag-display-limit 0 --fail-on error,warning "${debs[@]}" \
    >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ $status = 0 ] || no "lintian finds errors or warnings, or stops (status $status)"
readme=$(awk '/^## / { shown = ($0 == "## Packaging"); next } shown' "$src/README.md")
for tag in $(sed -n 's/^[IP]: [^ ]*: \([^ ]*\).*/\1/p' "$work/lintian" | sort -u); do
    case $readme in *"\`$tag\`"*) ;; *) no "lintian's $tag is not in the README's packaging section" ;; esac
done
[ $fail = 0 ] && echo "lintian --pedantic: $(grep -c '^[IP]: ' "$work/lintian" || true) infos, all in the README"
[ $fail = 0 ] || exit 1

# Installed.  What exists of the packages' paths before is not theirs to
# remove (the directories they share); everything else must go again.
for p in "${PACKAGES[@]}" "${DBGSYM[@]}"; do
    if known "$p"; then
        echo "FAIL: $p is installed on this machine already; the check would purge it (dpkg -P it first)"
        exit 1
    fi
done
for d in "${debs[@]}"; do dpkg-deb -c "$d" | awk '{ print substr($6, 2) }'; done |
    sed 's|/$||' | sed '/^$/d' | sort -u | while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
    done >"$work/before"
installed=("${PACKAGES[@]}" "${DBGSYM[@]}")
# First as the README says a production host installs them, its command as
# it stands (sudo is the caller's when it runs as root, which needs none),
# from the top of the tree; then the rest for the checks below.
readme_install=$(grep -m1 '^sudo apt install \./build-package/' "$src/README.md" || true)
[ -n "$readme_install" ] || no "the README has no 'sudo apt install ./build-package/...' command"
echo "the README's install command: $readme_install"
# shellcheck disable=SC2016
(cd "$(dirname "$dir")" && bash -c 'sudo() { if [ "$(id -u)" = 0 ]; then "$@"; else command sudo -n "$@"; fi; }
    '"$readme_install" < <(yes)) >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; no "the README's install command failed"; }
[ $fail = 0 ] || exit 1
for p in libqvtkzm1 libqvtrxrclient1 qvtrxr; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' ||
        no "$p is not installed by the README's command, which a production host runs"
done
$sudo dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
for p in "${installed[@]}"; do dpkg -L "$p"; done | grep -vx '/\.' | sort -u >"$work/listed"

# The service: its user and group made, and the unit as systemd reads it.
getent passwd qvtrxr >/dev/null || no "the package made no user qvtrxr"
getent group qvtrxr >/dev/null || no "the package made no group qvtrxr"
if verify=$(systemd-analyze verify qvtrxr@check.service 2>&1) && [ -z "$verify" ]; then
    echo "systemd-analyze verify qvtrxr@check.service: nothing to say"
else
    no "systemd-analyze verify qvtrxr@check.service: $verify"
fi

mapfile -t elves < <(for p in "${PACKAGES[@]}"; do dpkg -L "$p"; done | sort -u | while read -r f; do
    if [ -f "$f" ] && [ ! -L "$f" ] && readelf -h "$f" >/dev/null 2>&1; then echo "$f"; fi
done)
if ((${#elves[@]})); then "$here/hardening_test.sh" "${elves[@]}" || fail=1; else no "no binaries installed"; fi
"$here/run_test.sh" /usr/share/doc/qvtrxr/examples /usr "$libdir" || fail=1
"$here/serve_test.sh" || fail=1

# Removed, then purged: every path dpkg -L listed is gone, except the
# directories that were there before.
$sudo dpkg -r "${installed[@]}" >/dev/null
for p in "${installed[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' && no "$p is installed after dpkg -r"
done
purge
for p in "${PACKAGES[@]}" "${DBGSYM[@]}"; do
    if known "$p"; then no "$p after dpkg -P: $(dpkg-query -W -f='${Status}' "$p")"; fi
done
left=$(while read -r path; do
    if { [ -e "$path" ] || [ -L "$path" ]; } && ! grep -qxF "$path" "$work/before"; then echo "$path"; fi
done <"$work/listed")
[ -z "$left" ] || no "left behind after dpkg -P: $left"
[ $fail = 0 ] && echo "installed, run, removed and purged: none of the $(wc -l <"$work/listed") paths is left"
exit $fail
