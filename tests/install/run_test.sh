#!/usr/bin/env bash
# run_test.sh EXAMPLES PREFIX LIBDIR [ADDONDIR]: runs the package from what
# is installed under PREFIX alone, in a clean environment (no
# LD_LIBRARY_PATH, PATH with PREFIX/bin first):
#   - examples/first.rexx, the README's procedure (EXAMPLES/../README.md
#     shows it as it stands), under regina against the installed rsdsim;
#   - a procedure that takes the keys from the installed kzmsend, signs on,
#     and has the device authenticate a frame for kzmsend, for a C client
#     built with pkg-config from examples/authenticate.c, and for the
#     installed Python module qvtrxr;
#   - first.rexx again without the add-on directory: it says why it stops.
# ADDONDIR (relative to PREFIX) is given when Regina must be pointed at it
# (REGINA_ADDON_DIR); without it, Regina finds the package on its own.
set -euo pipefail
examples=$1
prefix=$2
libdir=$prefix/$3
addon=${4:+$prefix/$4}

work=$(mktemp -d)
sim=
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

env_run() { # env_run [NAME=value...] COMMAND...: the clean environment
    env -i HOME="$work" PATH="$prefix/bin:/usr/bin:/bin" QVTRXR_COM1="$work/com1" \
        QVTKZM_BUS="$work/kzm/bus" PYTHONPATH="$prefix/lib/python3/dist-packages" \
        PYTHONDONTWRITEBYTECODE=1 ${addon:+REGINA_ADDON_DIR="$addon"} "$@"
}

# The C client, as a user builds it.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
rpath=
[ -n "$addon" ] && rpath="-Wl,-rpath,$(pkg-config --variable=libdir qvtkzm)"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/authenticate" "$examples/authenticate.c" \
    $(pkg-config --cflags --libs qvtrxrclient) $rpath

"$prefix/bin/rsdsim" --quiet --link "$work/com1" --log "$work/device.log" >"$work/rsdsim.out" &
sim=$!
for _ in $(seq 100); do [ -e "$work/com1" ] && break; sleep 0.05; done
[ -e "$work/com1" ] || fail "the installed rsdsim made no device"

# (The Debian package has it compressed.)
readme=$examples/../README.md
if [ -f "$readme" ]; then readme=$(cat "$readme"); else readme=$(zcat "$readme.gz"); fi
readme=$(printf '%s\n' "$readme" | awk '/^```rexx/ { shown = 1; next } /^```/ && shown { exit } shown')
[ "$readme" = "$(cat "$examples/first.rexx")" ] || fail "the README's first procedure is not first.rexx"

cd "$work"
out=$(env_run regina "$examples/first.rexx" 2>&1) || fail "first.rexx: $out"
[ "$out" = "$(printf '0\n0\n0')" ] || fail "first.rexx printed: $out"
echo "first.rexx: $(echo $out)"

stamp=202612221200 key=K3Y123 text='a message of another program'
cat >"$work/whole.rexx" <<REXX
if RxFuncAdd('InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI') \\= 0 then exit 1
call InitializeRsdRxApi
if RSDSetup('COM1') \\= 0 then exit 2
address system 'kzmsend timestamp $stamp'
address system 'kzmsend sesskey $key'
call RSDBlockWait 0
say RSDSignon('password1')
esc = '1b'x
frame = esc || '~~A}~G0$stamp}~G3$key}~{$text}' || esc || '~~}'
address system 'kzmsend authenticate' c2x(frame) '>kzmsend.out 2>&1 &'
address system './authenticate $stamp $key "$text" >client.out 2>&1 &'
address system 'python3 -c "import qvtrxr, sys; print(qvtrxr.authenticate(bytes.fromhex(sys.argv[1])))"',
  c2x(frame) '>python.out 2>&1 &'
do 200
  call RSDBlockWait -1          /* the requests are handled here */
  if Size('kzmsend.out') > 0 & Size('client.out') > 0 & Size('python.out') > 0 then leave
  address system 'sleep 0.05'
end
exit 0

Size: procedure
  size = stream(arg(1), 'c', 'query size')
  return word(size 0, 1)
REXX
signon=$(env_run regina ./whole.rexx 2>&1) || fail "whole.rexx: $signon"
[ ${#signon} = 38 ] || fail "RSDSignon gave '$signon'"
frame=$(printf '\033~~A}~G0%12s}~G3%6s}~{%s}\033~~}' "$stamp" "$key" "$text")
mac=$(printf '%s' "$frame" | python3 -c 'import hmac,hashlib,sys
print(hmac.new(b"rsdsim-key", sys.stdin.buffer.read(), hashlib.sha256).hexdigest()[:16].upper())')
[ "$(cat kzmsend.out)" = "$mac" ] || fail "kzmsend authenticate printed '$(cat kzmsend.out)', not $mac"
[ "$(cat client.out)" = "$mac" ] || fail "the C client printed '$(cat client.out)', not $mac"
[ "$(cat python.out)" = "$mac" ] || fail "the Python module printed '$(cat python.out)', not $mac"
echo "RSDSignon: $signon; kzmsend, the C client and the Python module: $mac"

# (Unless a copy of the package is installed where Regina finds it alone.)
if [ -n "$addon" ] && ls /usr/lib/*/regina-rexx/*/libqvtrxr.so >/dev/null 2>&1; then
    echo "first.rexx without REGINA_ADDON_DIR: not tried, qvtrxr is installed for Regina"
elif [ -n "$addon" ]; then
    out=$(env -i PATH=/usr/bin:/bin regina "$examples/first.rexx" 2>&1) && fail "first.rexx ran without the package"
    case $out in *"qvtrxr is not found"*) ;; *) fail "first.rexx without the package: $out" ;; esac
    echo "first.rexx without REGINA_ADDON_DIR: $out"
fi
