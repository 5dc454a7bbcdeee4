#!/usr/bin/env bash
# busdoc_test.sh SOURCE PAGE: the bus's manual page (PAGE, as built) names
# what the code speaks: every operation with its code and every status
# with its number, as kzmbusproto.h has them, and every key of the status
# report, as the kernel (kzmbus.cpp) and the RXR process (rxrstatus.cpp)
# write them.  A status or a key added to the code and not to the page
# fails here.
set -uo pipefail
src=$1
page=$2
fail=0
no() { echo "FAIL: $*"; fail=1; }
[ -s "$page" ] || { echo "FAIL: no page $page"; exit 1; }
proto=$src/platform/kzm/include/kzmbusproto.h
# The page as a reader sees it, near enough: font requests and escapes undone.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' "$page")

# Operations: "OP_LOOKUP = 0x01," is ".B 0x01 LOOKUP".
ops=0
while read -r name code; do
    ops=$((ops + 1))
    grep -qx "\.B $code $name" <<<"$text" || no "operation $code $name is not an entry of the page"
done < <(sed -n 's/^ *OP_\([A-Z]*\) *= *\(0x[0-9A-F]*\),.*/\1 \2/p' "$proto")
[ "$ops" -ge 10 ] || no "only $ops operations found in $proto"

# Statuses: "NotFound = 1," is ".B 1 NOT_FOUND".
statuses=0
while read -r name number; do
    statuses=$((statuses + 1))
    upper=$(sed -e 's/\([a-z]\)\([A-Z]\)/\1_\2/g' <<<"$name" | tr '[:lower:]' '[:upper:]')
    grep -qx "\.B $number $upper" <<<"$text" || no "status $number $upper ($name) is not an entry of the page"
done < <(sed -n '/^enum class Status/,/^};/s/^ *\([A-Za-z]*\) *= *\([0-9]*\),.*/\1 \2/p' "$proto")
[ "$statuses" -ge 15 ] || no "only $statuses statuses found in $proto"

# The report's keys: the kernel's "peers=%zu\n..." and every key the
# process puts; each is named at the head of an entry (the line after a
# .TP) of THE STATUS REPORT.
report=$(sed -n '/^\.SH THE STATUS REPORT/,/^\.SH [^T]/p' <<<"$text" | sed -n '/^\.TP/{n;p}')
# The kernel's keys are the "key=" texts of its Report function, each
# at the start of a string or after a newline.
keys=$( (sed -n '/^void Report(/,/^}/p' "$src/platform/kzm/kzmbus.cpp" |
            grep -oE '("|\\n)[a-z_.]+=' | sed -E 's/^("|\\n)//; s/=$//'
         grep -o 'PutValue([^"]*"[a-z_.]*"' "$src/src/process/rxrstatus.cpp" | sed 's/.*"\([a-z_.]*\)"/\1/') |
       sed '/^$/d' | sort -u)
[ "$(wc -l <<<"$keys")" -ge 15 ] || no "only $(wc -l <<<"$keys") report keys found in the code: $keys"
for key in $keys; do
    grep -qE "^\.BR? ([^ ]* )*\"?$key\"?( |,|$)" <<<"$report" ||
        no "the report's key $key is not an entry of THE STATUS REPORT"
done
[ $fail = 0 ] && echo "ok: $ops operations, $statuses statuses and $(wc -l <<<"$keys") report keys are on the page"
exit $fail
