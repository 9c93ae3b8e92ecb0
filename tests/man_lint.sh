#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless groff formats every manual page given without a single warning.
status=0
for page in "$@"; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        printf '%s\n' "$warnings"
        status=1
    fi
done
exit $status
