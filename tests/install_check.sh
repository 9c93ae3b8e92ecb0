#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and compares what lands there with
# the list of shipped files; each program must run from there.
# Usage: install_check.sh BUILD_DIR SHIPPED_FILES
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$1" --prefix "$prefix" > /dev/null
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) > "$work/installed"
diff -u "$2" "$work/installed"
echo 4 | "$prefix/bin/runcmd" | grep -q 'Fehlerhafte Eingabe'
