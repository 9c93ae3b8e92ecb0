#!/bin/sh
# Builds the Debian package and checks its file list against the shipped
# files and that it depends on libc alone.
# Usage: package_check.sh BUILD_DIR SHIPPED_FILES
set -eu
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$1" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort > "$out/packaged"
diff -u "$2" "$out/packaged"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -Eqx 'libc6 \(>= [0-9.]+\)'
