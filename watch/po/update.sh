#!/bin/sh
# SPDX-License-Identifier: MIT
# After a message was added or changed: the template made anew, and merged
# into each language's .po file, where the new entries wait untranslated
# (or fuzzy, from a similar one) until someone translates them.
# Usage: update.sh WATCH_DIR POT
set -eu
sh "$1/po/pot.sh" "$1" "$2"
for po in "$1"/po/*.po; do
    msgmerge --quiet --update --backup=none --add-location=file "$po" "$2"
done
