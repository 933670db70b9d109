#!/usr/bin/env bash
# The notices check fails when a library is linked in without its notice: the
# real downloads against a link map that also names an archive of another Debian
# package (hidapi's for the zip and the MSI, libsodium's for the .deb) or one of
# no package at all, and passes on a map of the build's own libraries and the C
# runtime's alone.
#   notices-missing.sh ZIP MSI DEB
set -uo pipefail
zip=$1 msi=$2 deb=$3
here=$(cd "$(dirname "$0")" && pwd)
fail=0
. "$here/guest-lib.sh"
ok() { echo "ok: $*"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

map() {  # FILE ARCHIVE...: a linker map taking a member of each archive
    {
        echo "Archive member included to satisfy reference by file (symbol)"
        echo
        for a in "${@:2}"; do printf '%s(member.o)\n                              main.o (symbol)\n' "$a"; done
        echo
        echo "Discarded input sections"
    } >"$1"
}
mkdir -p "$work/win/app"
touch "$work/win/CMakeCache.txt"
mkdir -p "$work/elsewhere"
touch "$work/elsewhere/libmystery.a"
map "$work/win/app/Program.exe.map" app/libours.a /usr/lib/x86_64-linux-gnu/libhidapi-hidraw.a \
    "$work/elsewhere/libmystery.a"
out=$("$here/notices.sh" windows "$zip" "$msi" "$work/win" 2>&1)
expect "windows, hidapi linked in: the check fails" "$?" 1
expect "windows, hidapi linked in: named for the zip and the MSI" \
    "$(grep -c '^!! libhidapi-dev is linked in; the text of /usr/share/doc/libhidapi-dev/copyright is not in' <<<"$out")" 2
expect "windows, an archive of no package: named" "$(grep '^!! no notice known' <<<"$out" | cut -d' ' -f1-6)" \
    "!! no notice known for $work/elsewhere/libmystery.a"

map "$work/deb.map" /usr/lib/x86_64-linux-gnu/libsodium.a /usr/lib/x86_64-linux-gnu/libc_nonshared.a
out=$("$here/notices.sh" deb "$deb" "$work/deb.map" 2>&1)
expect "deb, libsodium linked in: the check fails" "$?" 1
expect "deb, libsodium linked in: named" "$(grep '^!!' <<<"$out" | cut -d' ' -f2-5)" "libsodium-dev is linked in;"

map "$work/own.map" /usr/lib/x86_64-linux-gnu/libc_nonshared.a
out=$("$here/notices.sh" deb "$deb" "$work/own.map" 2>&1)
expect "deb, the C runtime alone: passes" "$?" 0
exit $fail
