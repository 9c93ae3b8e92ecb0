#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian package as a lab admin gets it and checks it: the file
# list against the shipped files, dependencies as dpkg-shlibdeps finds them
# (libc alone for the seven), lintian without an error, a warning or an
# informational tag that is not overridden with its reason, and, unpacked
# into a folder, the programs start and answer there and man renders every
# page, the German ones too.
# Usage: package_check.sh BUILD_DIR SHIPPED_FILES
set -eu
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$1" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | sort > "$out/packaged"
diff -u "$2" "$out/packaged"

root=$out/root
dpkg-deb -x "$deb" "$root"

# The seven need libc alone; procwatch brings libproc2, ncurses, libbpf and the C++
# runtime. dpkg-shlibdeps wants a package's control file to work beside.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(echo "$depends" | sed 's/ ([^)]*)//g')
[ "$names" = "libbpf1, libc6, libgcc-s1, libncursesw6, libproc2-0, libstdc++6, libtinfo6" ] || { echo "unexpected: $names"; exit 1; }
mkdir "$out/debian"
touch "$out/debian/control"
seven=$(cd "$out" && dpkg-shlibdeps -O root/usr/bin/runcmd root/usr/bin/cmdmenu root/usr/bin/tower \
    root/usr/bin/orphan root/usr/bin/zombie root/usr/bin/sigtoggle root/usr/bin/inputecho 2> /dev/null)
echo "$seven" | grep -Eqx 'shlibs:Depends=libc6 \(>= [0-9.]+\)' || { echo "the seven: $seven"; exit 1; }

# Lintian warns on its standard error that it runs as root; its findings go
# to standard output.
lintian --fail-on error,warning,info --info "$deb" 2> "$out/lintian.err" | tee "$out/lintian.log" ||
    { cat "$out/lintian.err"; exit 1; }
if grep -Eq "^[EWI]: " "$out/lintian.log"; then exit 1; fi

answer=$(echo 4 | "$root/usr/bin/runcmd")
[ "$answer" = "Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl : Fehlerhafte Eingabe" ] || { echo "runcmd: $answer"; exit 1; }
answer=$(echo 4 | "$root/usr/bin/cmdmenu")
[ "$answer" = "Eingabe:  0=who, 1=ls, 2=date, 3=kein Befehl, 4=ENDE : Adios Amigo" ] || { echo "cmdmenu: $answer"; exit 1; }
# procwatch follows a sleep, orphaned so that its adopter collects it, and
# ended once procwatch has seen it, however long procwatch took to start.
(sleep 30 & echo $! > "$out/sleeper")
sleeper=$(cat "$out/sleeper")
timeout 20 "$root/usr/bin/procwatch" --log -i 10 "$sleeper" > "$out/watched" &
watcher=$!
for _ in $(seq 200); do
    grep -q " seen " "$out/watched" && break
    sleep 0.05
done
kill "$sleeper"
wait "$watcher" || { cat "$out/watched"; exit 1; }
grep -Eq "^0\.000 $sleeper sleep seen parent [0-9]+, state S \(sleeping\)" "$out/watched" &&
    grep -Eq "^[0-9]+\.[0-9]{3} $sleeper sleep gone$" "$out/watched" || { cat "$out/watched"; exit 1; }
# procwatch finds the German catalogue where the package puts it (LANGUAGE
# counts in any locale but C, and C.UTF-8 comes with every Debian system).
answer=$(LC_ALL=C.UTF-8 LANGUAGE=de "$root/usr/bin/procwatch" --bogus 2>&1 | head -n 1)
[ "$answer" = "procwatch: unbekannte Option '--bogus'" ] || { echo "procwatch in German: $answer"; exit 1; }
for page in "$root"/usr/share/man/man1/*.1.gz "$root"/usr/share/man/de/man1/*.1.gz; do
    name=$(basename "$page" .1.gz)
    shown=$(man -l "$page" 2> "$out/man.err" | head -n 1)
    [ ! -s "$out/man.err" ] || { cat "$out/man.err"; exit 1; }
    upper=$(echo "$name" | tr '[:lower:]' '[:upper:]')
    case "$shown" in
    "$upper(1) "*) ;;
    *) echo "man -l $name.1.gz shows: $shown"; exit 1 ;;
    esac
done
