#!/bin/sh
# SPDX-License-Identifier: MIT
# Configures the project as a packager or a lab admin does, without the
# tests, on a machine where procwatch's libraries cannot be found (pkg-config
# looks in no folder at all): procwatch is left out with one message naming
# its packages, and the seven are built all the same. With the tests, the
# same configure stops and names them.
# Usage: without_procwatch_libraries.sh SOURCE_DIR CXX_COMPILER
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PKG_CONFIG_PATH
export PKG_CONFIG_LIBDIR=

cmake -S "$1" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$2" -DBUILD_TESTING=OFF > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; exit 1; }
left_out="procwatch is left out: it needs the Debian packages libproc2-dev libncurses-dev libbpf-dev (tools/need procwatch installs them)"
grep -qxF "$left_out" "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
for program in launch/runcmd launch/cmdmenu lifecycle/tower lifecycle/orphan lifecycle/zombie signals/sigtoggle \
    dialogue/inputecho; do
    [ -x "$work/build/$program" ] || { echo "$program was not built"; exit 1; }
done
[ ! -e "$work/build/watch/procwatch" ] || { echo "procwatch was built without its libraries"; exit 1; }
answer=$(echo 4 | "$work/build/launch/cmdmenu")
[ "$answer" = "Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl, 4=ENDE : Adios Amigo" ] || { echo "cmdmenu: $answer"; exit 1; }

if cmake -S "$1" -B "$work/tested" -G Ninja -DCMAKE_CXX_COMPILER="$2" -DBUILD_TESTING=ON > "$work/tested.log" 2>&1; then
    echo "a build with the tests was configured without procwatch's libraries"
    exit 1
fi
# CMake folds an error's lines.
tr -s ' \n' '  ' < "$work/tested.log" | grep -q "procwatch and its tests need the Debian packages libproc2-dev libncurses-dev libbpf-dev:" ||
    { cat "$work/tested.log"; exit 1; }
