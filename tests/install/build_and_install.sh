#!/bin/sh
# build_and_install.sh SOURCE WORK: the package as a user of another
# system gets it.  Builds SOURCE in WORK/build (no tests, no benchmarks,
# Regina's prefix), installs it under WORK/prefix, notes the layout in
# WORK/layout (the library and add-on directories below the prefix), and
# then moves the build tree away (to WORK/build-moved), so that what runs
# later runs from the installed files only.
set -eu
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DQVT_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log"
cmake --build "$work/build" -j "$(nproc)" >"$work/build.log"
cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$work/build/CMakeCache.txt"; }
printf '%s\n%s\n' "$(cache CMAKE_INSTALL_LIBDIR)" "$(cache QVT_INSTALL_ADDONDIR)" >"$work/layout"
mv "$work/build" "$work/build-moved"
echo "installed under $work/prefix"
