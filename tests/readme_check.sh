#!/bin/sh
# SPDX-License-Identifier: MIT
# Fails unless the README quotes procwatch --help exactly as the built
# program writes it, and names every tag that the lintian overrides
# override, and says how many there are.
# Usage: readme_check.sh README PROCWATCH LINTIAN_OVERRIDES
set -eu
readme=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0

# The block that opens with the line "$ procwatch --help", up to its fence.
awk '/^\$ procwatch --help$/ {inside = 1; next} inside && /^```$/ {exit} inside' "$readme" > "$out/quoted"
# The README is English: the help as the C locale has it, whatever the user's.
LC_ALL=C LANGUAGE= "$2" --help > "$out/written"
[ -s "$out/quoted" ] || { echo "README quotes no '\$ procwatch --help'"; status=1; }
if ! diff -u "$out/written" "$out/quoted" > "$out/diff"; then
    echo "README's copy of procwatch --help (+) is not what the program writes (-):"
    cat "$out/diff"
    status=1
fi

count=0
for tag in $(awk '$1 !~ /^#/ && NF > 1 {print $2}' "$3" | sort -u); do
    count=$((count + 1))
    grep -Fq "\`$tag\`" "$readme" || { echo "README does not name the overridden tag $tag"; status=1; }
done
case $count in
1) number=one ;; 2) number=two ;; 3) number=three ;; 4) number=four ;; 5) number=five ;; *) number=$count ;;
esac
tr '\n' ' ' < "$readme" | grep -Eq "(^|[^a-z])$number +informational +tags? " ||
    { echo "README does not say that $number informational tags are overridden"; status=1; }
exit $status
