#!/usr/bin/env bash
# Every library linked into a shipped program has its notice in the download.
# What is linked comes from the linker's maps (the archives the linker took
# members of), not from a list of ours: each archive outside the build tree is
# a Debian package's (dpkg -S) or a prefix of our mingw builds, whose copyright
# file is the notice; the licence texts it names under /usr/share/common-licenses
# must be there too, as a Windows user has no such folder.
#   notices.sh windows ZIP MSI DIR      LICENSES.txt in the zip and in the MSI, for
#                                       the programs' maps (*.exe.map) under DIR, the
#                                       Windows Release tree
#   notices.sh deb DEB MAP...           the package's copyright file; the compiler's
#                                       and C library's own static parts (libgcc,
#                                       libc_nonshared) need none, their licences'
#                                       exceptions say so
set -euo pipefail
mode=$1; shift
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The archives a map says members were taken from, one a line.
archives() {
    awk '/^Archive member included to satisfy reference by file/ {on = 1; next}
         /^(As-needed library|Allocating common symbols|Discarded input sections|Memory Configuration)/ {on = 0}
         on && /^[^ ].*\.a\(/ {sub(/\.a\(.*/, ".a"); print}' "$1"
}

# Prints "PACKAGE COPYRIGHT-FILE" for each archive named on standard input (one
# absolute path a line): a Debian package's by dpkg -S (one call: it reads
# every package's file list), else a prefix of ours that holds share/doc/*/copyright,
# else "?? ARCHIVE".
notices_of() {
    local archive pkg dir f
    mapfile -t found
    [ ${#found[@]} -gt 0 ] || return 0
    { dpkg -S "${found[@]}" 2>/dev/null || true; } | sed -n 's/^\([^:, ]*\)[^ ]*: \(.*\)$/\2 \1/p' >"$work/owners"
    for archive in "${found[@]}"; do
        pkg=$(awk -v a="$archive" '$1 == a {print $2; exit}' "$work/owners")
        if [ -n "$pkg" ]; then echo "$pkg /usr/share/doc/$pkg/copyright"; continue; fi
        dir=$(dirname "$archive") f=""
        while [ "$dir" != / ] && [ -z "$f" ]; do
            f=$(compgen -G "$dir/share/doc/*/copyright" | head -n1 || true)
            dir=$(dirname "$dir")
        done
        if [ -n "$f" ]; then echo "$(basename "$(dirname "$f")") $f"; else echo "?? $archive"; fi
    done
}

# missing TARGET... < "PACKAGE PART-FILE" lines: prints "PACKAGE PART-FILE TARGET"
# for each part whose text is not in a target, line ends aside (one python for all).
missing() {
    python3 -c 'import sys
norm = lambda p: open(p, encoding="utf-8", errors="replace").read().replace("\r\n", "\n")
targets = {t: norm(t) for t in sys.argv[1:]}
for line in sys.stdin:
    pkg, part = line.split(" ", 1)
    text = norm(part.strip()).strip()
    for t, body in targets.items():
        if text not in body:
            print(pkg, part.strip(), t)' "$@"
}

case $mode in
windows)
    zip=$(realpath "$1") msi=$(realpath "$2")
    mapfile -t maps < <(find "$3" -name '*.exe.map' -not -path '*/CMakeFiles/*' | sort)
    [ ${#maps[@]} -gt 0 ] || { echo "!! no program's link map under $3"; exit 1; }
    set -- "${maps[@]}"
    mkdir "$work/zip" "$work/msi"
    (cd "$work/zip" && cmake -E tar xf "$zip")
    (cd "$work/msi" && msiextract "$msi" >/dev/null)
    targets=("$work/zip/LICENSES.txt" "$(find "$work/msi" -name LICENSES.txt | head -n1)")
    ;;
deb)
    deb=$1; shift
    dpkg-deb -x "$deb" "$work/deb"
    targets=("$(find "$work/deb/usr/share/doc" -name copyright | head -n1)")
    ;;
*) echo "usage: notices.sh windows ZIP MSI MAP... | deb DEB MAP..." >&2; exit 2 ;;
esac
for t in "${targets[@]}"; do
    [ -f "$t" ] || { echo "!! no notices file in the download ($mode)"; exit 1; }
done

: >"$work/notices"
for map in "$@"; do
    [ -s "$map" ] || { echo "!! no link map $map"; exit 1; }
    map_dir=$(dirname "$(realpath "$map")")
    # The build tree the map's program was linked in: its own libraries are ours.
    build_root=$(cd "$map_dir" && d=$PWD; while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done; echo "$d")
    n=0 ours=0
    : >"$work/outside"
    while read -r archive; do
        n=$((n + 1))
        case $archive in /*) archive=$(realpath "$archive") ;; *) ours=$((ours + 1)); continue ;; esac
        case $archive in "$map_dir"/*|"$build_root"/*) ours=$((ours + 1)) ;; *) echo "$archive" >>"$work/outside" ;; esac
    done < <(archives "$map" | sort -u)
    notices_of <"$work/outside" >>"$work/notices"
    [ $n -gt 0 ] || { echo "!! $map names no archive the linker took members from"; fail=1; }
    echo "$(basename "$map" .map): $n static libraries linked in, $ours of them the build's own"
done

: >"$work/parts"
while read -r pkg file; do
    if [ "$pkg" = "??" ]; then
        echo "!! no notice known for $file (not a Debian package's, not a prefix with share/doc/*/copyright)"
        fail=1; continue
    fi
    if [ "$mode" = deb ]; then
        case $pkg in libgcc-*-dev|libc6-dev) continue ;; esac
    fi
    [ -f "$file" ] || { echo "!! $pkg: its notice $file does not exist"; fail=1; continue; }
    echo "$pkg $file" >>"$work/parts"
    if [ "$mode" = windows ]; then
        for ref in $(grep -oE '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' "$file" | sort -u); do
            [ -f "$ref" ] && echo "$pkg $(realpath "$ref")" >>"$work/parts"
        done
    fi
done < <(sort -u "$work/notices")
missing "${targets[@]}" <"$work/parts" >"$work/missing"
while read -r pkg part target; do
    echo "!! $pkg is linked in; the text of $part is not in the download's $(basename "$target") ($mode)"
    fail=1
done <"$work/missing"
for pkg in $(cut -d' ' -f1 "$work/parts" | sort -u); do
    grep -q "^$pkg " "$work/missing" || echo "ok: $pkg is linked in, its notice and the licences it names are there"
done
exit $fail
