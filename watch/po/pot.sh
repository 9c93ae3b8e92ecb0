#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the template of procwatch's catalogues from every source under the
# folder of procwatch: the texts marked with _() and N_().
# Usage: pot.sh WATCH_DIR POT
set -eu
mkdir -p "$(dirname "$2")"
cd "$1/.."
find "$(basename "$1")" -name '*.cpp' -o -name '*.h' | LC_ALL=C sort |
    xgettext --files-from=- --output="$2" --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ \
        --add-comments=TRANSLATORS: --add-location=file --package-name=procwatch --msgid-bugs-address=unixdemos@example.org
