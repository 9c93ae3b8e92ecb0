#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and compares what lands there with
# the list of shipped files; each program must run from there, and man
# shows the English and the German pages.
# Usage: install_check.sh BUILD_DIR SHIPPED_FILES
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$1" --prefix "$prefix" > /dev/null
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) > "$work/installed"
diff -u "$2" "$work/installed"
echo 4 | "$prefix/bin/runcmd" | grep -q 'Fehlerhafte Eingabe'

# man finds the German page in the language's folder, asked for or by a
# German locale (made here, as the tests make it), and the English one in C.
localedef -i de_DE -f UTF-8 "$work/de_DE.UTF-8" 2> /dev/null || [ -d "$work/de_DE.UTF-8" ]
shown() {
    env -u LANGUAGE -u LC_ALL -u LC_MESSAGES MANPATH="$prefix/share/man" MANWIDTH=200 LOCPATH="$work" "$@" tower 2>&1 |
        sed -n 3,4p
}
german="BEZEICHNUNG
       tower - ein Elternprozess, der auf seinen turmbauenden Kindprozess wartet"
english="NAME
       tower - a parent that waits for its tower-building child"
[ "$(shown LANG=C.UTF-8 man -L de)" = "$german" ] || { echo "man -L de tower shows: $(shown LANG=C.UTF-8 man -L de)"; exit 1; }
[ "$(shown LANG=de_DE.UTF-8 man)" = "$german" ] || { echo "man tower in German shows: $(shown LANG=de_DE.UTF-8 man)"; exit 1; }
[ "$(shown LANG=C.UTF-8 man)" = "$english" ] || { echo "man tower in C shows: $(shown LANG=C.UTF-8 man)"; exit 1; }
