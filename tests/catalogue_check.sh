#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless each catalogue of procwatch is complete: every message its
# sources mark, as xgettext finds them now, has a translation that is
# neither missing nor empty nor fuzzy, with the same printf directives, and
# the catalogue holds no translation of a message the sources no longer
# have. A new message: cmake --build --preset default --target po, then
# translate its entry in each watch/po/*.po.
# Usage: catalogue_check.sh WATCH_DIR
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$1/po/pot.sh" "$1" "$work/procwatch.pot"
status=0
for po in "$1"/po/*.po; do
    language=$(basename "$po" .po)
    if ! msgfmt --check --statistics -o /dev/null "$po" 2> "$work/statistics"; then
        cat "$work/statistics"
        status=1
        continue
    fi
    echo "$language: $(cat "$work/statistics")"
    if grep -Eq 'fuzzy|untranslated' "$work/statistics"; then
        echo "$language: every entry must be translated, none fuzzy"
        status=1
    fi
    # An untranslated or fuzzy entry counts as missing here.
    msgcmp "$po" "$work/procwatch.pot" || { echo "$language: messages without a translation"; status=1; }
    msgcmp --use-untranslated "$work/procwatch.pot" "$po" 2> "$work/stale" ||
        { sed 's/this message is used but not defined in/a translation of a message the sources do not have:/' \
            "$work/stale"; status=1; }
done
exit $status
