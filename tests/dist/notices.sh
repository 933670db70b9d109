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

# The notice of archive $1 (a copyright file), or nothing for the build's own.
notice_of() {
    local archive=$1 map_dir=$2 pkg dir
    case $archive in /*) ;; *) return 0 ;; esac
    archive=$(realpath "$archive")
    case $archive in "$map_dir"/*|"$build_root"/*) return 0 ;; esac
    if pkg=$(dpkg -S "$archive" 2>/dev/null | sed -n '1s/: .*//p') && [ -n "$pkg" ]; then
        echo "${pkg%%:*} /usr/share/doc/${pkg%%:*}/copyright"
        return 0
    fi
    dir=$(dirname "$archive")
    while [ "$dir" != / ]; do
        for f in "$dir"/share/doc/*/copyright; do
            [ -f "$f" ] && { echo "$(basename "$(dirname "$f")") $f"; return 0; }
        done
        dir=$(dirname "$dir")
    done
    echo "?? $archive"
}

# contains TEXT-FILE PART-FILE: PART's text is in TEXT, line ends aside.
contains() {
    python3 -c 'import sys
norm = lambda p: open(p, encoding="utf-8", errors="replace").read().replace("\r\n", "\n")
sys.exit(0 if norm(sys.argv[2]).strip() in norm(sys.argv[1]) else 1)' "$1" "$2"
}

case $mode in
windows)
    zip=$1 msi=$2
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
    while read -r archive; do
        n=$((n + 1))
        notice=$(notice_of "$archive" "$map_dir")
        [ -n "$notice" ] && echo "$notice" >>"$work/notices" || ours=$((ours + 1))
    done < <(archives "$map" | sort -u)
    [ $n -gt 0 ] || { echo "!! $map names no archive the linker took members from"; fail=1; }
    echo "$(basename "$map" .map): $n static libraries linked in, $ours of them the build's own"
done

while read -r pkg file; do
    if [ "$pkg" = "??" ]; then
        echo "!! no notice known for $file (not a Debian package's, not a prefix with share/doc/*/copyright)"
        fail=1; continue
    fi
    if [ "$mode" = deb ]; then
        case $pkg in libgcc-*-dev|libc6-dev) continue ;; esac
    fi
    [ -f "$file" ] || { echo "!! $pkg: its notice $file does not exist"; fail=1; continue; }
    parts=("$file")
    if [ "$mode" = windows ]; then
        for ref in $(grep -oE '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' "$file" | sort -u); do
            [ -f "$ref" ] && parts+=("$(realpath "$ref")")
        done
    fi
    missing=0
    for part in "${parts[@]}"; do
        for t in "${targets[@]}"; do
            if ! contains "$t" "$part"; then
                echo "!! $pkg is linked in; the text of $part is not in the download's $(basename "$t") ($mode)"
                missing=1 fail=1
            fi
        done
    done
    [ $missing -eq 1 ] || echo "ok: $pkg is linked in, its notice and the licences it names are there"
done < <(sort -u "$work/notices")
exit $fail
