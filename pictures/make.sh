#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's pictures, from real runs: tower, and cmdmenu answered 1 and
# then 4, each under procwatch --run, its log drawn with procwatch --draw.
# The logs stay beside the pictures, so that a test can draw them again.
# Usage: make.sh PROCWATCH TOWER CMDMENU FOLDER
set -eu
procwatch=$1
cd "$4"
"$procwatch" --run -o tower.log "$2" > /dev/null
printf '1\n4\n' | "$procwatch" --run -o cmdmenu.log "$3" > /dev/null
for run in tower cmdmenu; do
    "$procwatch" --draw < $run.log > $run.svg
done
