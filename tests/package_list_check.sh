#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless every file the build found is covered by tools/packages: the
# compiler, CMake and Ninja, each library (pkg-config's and GoogleTest) and
# each outside program or file the tests use (TOOL_* in the cache). A file
# is covered when its Debian package is listed, is a direct dependency or
# pre-dependency of a listed one, or is part of every Debian system
# (essential or required).
# Usage: package_list_check.sh BUILD_DIR PACKAGES_FILE
set -eu
cache=$1/CMakeCache.txt
listed=$(sed -n 's/^[a-z]* *|[^|]*| *//p' "$2" | tr ' ' '\n' | sed '/^$/d' | sort -u)

# NAME=FILE for each thing found, compilers by their name on PATH.
found=$(
    grep -E '^(TOOL_[A-Z0-9_]*|pkgcfg_lib_[A-Za-z0-9_]*|GTest_DIR|PKG_CONFIG_EXECUTABLE|CMAKE_MAKE_PROGRAM|CMAKE_COMMAND):[A-Z]*=/' "$cache" |
        sed 's/:[A-Z]*=/=/'
    compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
    echo "CMAKE_CXX_COMPILER=$(command -v "$compiler")"
)
[ -n "$found" ] || { echo "nothing found in $cache"; exit 1; }

# The package that holds a file: as found, then with /usr merged or not,
# then with its links resolved.
owner() {
    for candidate in "$1" "$(echo "$1" | sed 's|^/usr/|/|')" "$(readlink -f "$1")"; do
        package=$(dpkg-query -S "$candidate" 2> /dev/null | head -n 1 | sed 's/[:,].*//') && [ -n "$package" ] &&
            { echo "$package"; return; }
    done
}

covered() {
    echo "$listed" | grep -qx "$1" && return
    dpkg-query -W -f='${Essential} ${Priority}\n' "$1" | grep -Eq '^yes |required$' && return
    for other in $listed; do
        dpkg-query -W -f='${Pre-Depends}, ${Depends}\n' "$other" 2> /dev/null | tr ',|' '\n\n' |
            sed 's/^ *//; s/[ :].*//' |
            grep -qx "$1" && return
    done
    return 1
}

status=0
for entry in $found; do
    name=${entry%%=*}
    file=${entry#*=}
    package=$(owner "$file")
    if [ -z "$package" ]; then
        echo "$name: $file belongs to no Debian package"
        status=1
    elif covered "$package"; then
        echo "$name: $file, from $package"
    else
        echo "$name: $file is from $package, which tools/packages does not list"
        status=1
    fi
done
exit $status
