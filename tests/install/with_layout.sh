#!/bin/sh
# with_layout.sh WORK SCRIPT ARGS...: runs SCRIPT ARGS... LIBDIR ADDONDIR,
# the layout that build_and_install.sh noted in WORK/layout.
set -eu
work=$1
shift
libdir=$(sed -n 1p "$work/layout")
addondir=$(sed -n 2p "$work/layout")
exec "$@" "$libdir" "$addondir"
