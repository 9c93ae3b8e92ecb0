#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless every program given records libc as its only shared library:
# no libstdc++, no libm, no libgcc_s.
status=0
for program in "$@"; do
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [ "$needed" != "libc.so.6 " ]; then
        echo "$program needs: $needed"
        status=1
    fi
done
exit $status
