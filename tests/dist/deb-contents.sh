#!/usr/bin/env bash
# The package as dpkg and apt see it: its file name and fields, Depends as
# dpkg-shlibdeps derives it from the programs inside, every file where Debian
# keeps it with its mode and owner, and the programs stripped.
#   deb-contents.sh DEB VERSION [PROGRAM...]   (programs in /usr/bin besides daxo-updater)
set -euo pipefail
deb=$1 version=$2; shift 2
programs=(daxo-updater "$@")
fail=0
expect() {  # what got want
    if [ "$2" != "$3" ]; then
        printf '!! %s:\n%s\n-- expected:\n%s\n' "$1" "$2" "$3"
        fail=1
    fi
}

expect "file name" "$(basename "$deb")" "daxo-updater_${version}_amd64.deb"
for field in Package:daxo-updater Version:"$version" Architecture:amd64 Section:utils Priority:optional; do
    expect "field ${field%%:*}" "$(dpkg-deb -f "$deb" "${field%%:*}")" "${field#*:}"
done
expect "the description's first line" "$(dpkg-deb -f "$deb" Description | head -n1)" \
    "firmware updater for the Tavrin USB device"

# Every file with its mode and owner; directories are root's and 0755.
want=$( {
    for p in "${programs[@]}"; do
        echo "-rwxr-xr-x root/root ./usr/bin/$p"
        echo "-rw-r--r-- root/root ./usr/share/man/man1/$p.1.gz"
    done
    echo "-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-daxo-tavrin.rules"
    echo "-rw-r--r-- root/root ./usr/share/bash-completion/completions/daxo-updater"
    echo "-rw-r--r-- root/root ./usr/share/doc/daxo-updater/changelog.gz"
    echo "-rw-r--r-- root/root ./usr/share/doc/daxo-updater/copyright"
} | sort)
listing=$(dpkg-deb -c "$deb")
expect "files" "$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | sort)" "$want"
expect "directories not root's 0755" "$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$listing")" ""

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"

# Depends is what dpkg-shlibdeps finds for the programs shipped, nothing written by hand.
mkdir -p "$work/root/debian" && touch "$work/root/debian/control"
derived=$(cd "$work/root" && dpkg-shlibdeps -O "${programs[@]/#/usr/bin/}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
expect "Depends" "$(dpkg-deb -f "$deb" Depends)" "$derived"
# The libraries the command line cannot do without are among them (libsodium23
# checks the signatures of images).
names=" $(sed 's/ ([^)]*)//g; s/,//g' <<<"$derived") "
for lib in libhidapi-hidraw0 libsystemd0 libxml2 libsodium23 libstdc++6 libc6; do
    [[ $names == *" $lib "* ]] || { echo "!! Depends lacks $lib: $derived"; fail=1; }
done

for p in "${programs[@]}"; do
    expect "symbol and debug sections of /usr/bin/$p" \
        "$(readelf -SW "$work/root/usr/bin/$p" | grep -oE '\.(symtab|debug_[a-z_]+)' || true)" ""
done
# The man pages and the changelog are gzip without a name or time stamp.
for f in "${programs[@]}" changelog; do
    [ "$f" = changelog ] && f=usr/share/doc/daxo-updater/changelog.gz || f=usr/share/man/man1/$f.1.gz
    expect "gzip header time of $f" "$(od -An -tu4 -j4 -N4 "$work/root/$f" | tr -d ' ')" 0
done
expect "the changelog's newest entry" "$(gzip -dc "$work/root/usr/share/doc/daxo-updater/changelog.gz" | head -n1 | cut -d' ' -f1-2)" \
    "daxo-updater ($version)"
[ $fail -eq 0 ] && echo "package $(basename "$deb"): fields, files, Depends ($derived) as expected"
exit $fail
