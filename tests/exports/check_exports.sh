#!/bin/sh
# check_exports.sh LIBRARY LIST: the dynamic symbols LIBRARY defines are
# exactly the names of LIST (demangled, one a line; "#" starts a comment).
# A symbol the library should keep to itself, or one it lost, fails.
set -eu
lib=$1
list=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Version nodes are absolute symbols of their own; the version a name
# carries (@@QVTKZM_1) is not part of it.
nm -D --defined-only --format=posix "$lib" |
    awk '$2 != "A" { sub(/@.*/, "", $1); print $1 }' | c++filt | LC_ALL=C sort -u >"$work/actual"
sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$list" | LC_ALL=C sort -u >"$work/expected"

if ! cmp -s "$work/expected" "$work/actual"; then
    echo "$(basename "$lib") does not export what $list lists:"
    LC_ALL=C comm -13 "$work/expected" "$work/actual" | sed 's/^/  exported, not listed: /'
    LC_ALL=C comm -23 "$work/expected" "$work/actual" | sed 's/^/  listed, not exported: /'
    exit 1
fi
echo "$(basename "$lib"): $(wc -l <"$work/actual") symbols, as listed"
