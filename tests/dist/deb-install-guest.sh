#!/usr/bin/env bash
# The package as a user meets it, in a root that goes away afterwards (the kernel
# rig's overlay over this machine's root): dpkg -i, the programs, help and man
# pages, the udev rule applied to a Tavrin plugged in before the install (uhid, a
# real udevd), an update of a Tavrin through its hidraw node, then dpkg -r
# taking the rule's access from a Tavrin still plugged in and every file away,
# and dpkg -P leaving nothing of ours behind.
#   deb-install-guest.sh DEB VERSION VIRTUAL-TAVRIN   (the build's, for before the install)
set -uo pipefail
deb=$1 version=$2 tavrin=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
. "$root/tests/dist/guest-lib.sh"
ok() { echo "ok: $*"; }
contains() {  # what text line
    if grep -qxF -- "$3" <<<"$2"; then ok "$1"; else printf '!! %s: no line\n%s\n-- in:\n%s\n' "$1" "$3" "$2"; fail=1; fi
}

guest_root_only
work=$(mktemp -d)
export HOME=${HOME:-$work}
# The rig runs us chrooted into its root, where udevadm (the package's postinst's
# too) would ignore requests as it does in a chroot; on this kernel we are the system.
export SYSTEMD_IGNORE_CHROOT=1
# man-db's trigger would index every man page of the machine (minutes over the
# rig's 9p root); man finds a page by its path without the index.
rm -f /var/lib/man-db/auto-update
tavrin_pid="" other_pid=""
udevd=0
cleanup() {
    [ -z "$tavrin_pid" ] || kill "$tavrin_pid" 2>/dev/null
    [ -z "$other_pid" ] || kill "$other_pid" 2>/dev/null
    [ $udevd -eq 0 ] || udevadm control --exit
    rm -rf "$work"
}
trap cleanup EXIT

# PROGRAM ARGS...: plugs in a virtual Tavrin; sets hidraw to its node.
plug() {
    "$@" >"$work/tavrin.out" 2>&1 &
    tavrin_pid=$!
    hidraw=""
    for _ in $(seq 100); do
        hidraw=$(sed -n 's/^Virtual Tavrin on \(\/dev\/hidraw[0-9]*\)$/\1/p' "$work/tavrin.out")
        [ -n "$hidraw" ] && break
        sleep 0.1
    done
    [ -n "$hidraw" ] || bad "the virtual Tavrin did not appear: $(cat "$work/tavrin.out")"
    udevadm settle
}
# Unplugs it; prints its summary line (what its flash holds).
unplug() {
    kill -INT "$tavrin_pid"
    wait "$tavrin_pid"
    tavrin_pid=""
    tail -n1 "$work/tavrin.out"
}
uaccess() { udevadm info -q property -n "$1" | sed -n 's/^TAGS=.*:uaccess:.*/tagged uaccess/p'; }
# The node's owner, group and mode, and the tag the rules give it now.
access() {
    echo "$(stat -c '%U %G %a' "$1")$(udevadm info -q property -n "$1" | sed -n 's/^CURRENT_TAGS=.*:uaccess:.*/ uaccess/p')"
}

expect "not installed before" "$(dpkg-query -W -f='${db:Status-Status}' daxo-updater 2>/dev/null || true)$(command -v daxo-updater || true)" ""

# A Tavrin is plugged in before the package arrives; udev runs as on a desktop.
udevadm control --ping >/dev/null 2>&1 || udevd=1
"$root/scripts/kernel/guest-udevd" || bad "udevd did not start"
plug "$tavrin" --uhid
expect "before the install: $hidraw" "$(uaccess "$hidraw")" ""
expect "before the install: $hidraw as the kernel makes it" "$(access "$hidraw")" "root root 600"

echo "\$ dpkg -i $(basename "$deb")"
dpkg -i "$deb" || bad "dpkg -i failed"
expect "installed" "$(dpkg-query -W -f='${db:Status-Status} ${Version}' daxo-updater)" "installed $version"
dpkg -L daxo-updater >"$work/files"

# The package's postinst reloaded the rules and replayed the device's event.
udevadm settle
expect "after the install: $hidraw" "$(uaccess "$hidraw")" "tagged uaccess"
syspath=$(udevadm info -q path -n "$hidraw")
udevadm test "$syspath" >"$work/udev-test" 2>&1 || bad "udevadm test $syspath failed"
contains "udevadm test $hidraw: the package's rule read" "$(cat "$work/udev-test")" \
    "Reading rules file: /usr/lib/udev/rules.d/70-daxo-tavrin.rules"
contains "udevadm test $hidraw: the device tagged" "$(sed -n 's/^TAGS=.*:uaccess:.*/TAGS: uaccess/p' "$work/udev-test")" \
    "TAGS: uaccess"
expect "the first device, unplugged untouched" "$(unplug)" "Simulated device: received nothing, flash untouched"

programs=$(sed -n 's|^/usr/bin/||p' "$work/files" | sort | tr '\n' ' ')
for program in $programs; do
    expect "$program on the PATH" "$(command -v "$program")" "/usr/bin/$program"
    expect "man -w $program" "$(man -w "$program")" "/usr/share/man/man1/$program.1.gz"
    page=$(MANWIDTH=100 MANPAGER=cat man "$program" 2>"$work/man.err") || bad "man $program failed"
    expect "man $program: complaints" "$(cat "$work/man.err")" ""
    expect "man $program: first line" "$(head -n1 <<<"$page" | tr -s ' ')" "${program^^}(1) User Commands ${program^^}(1)"
    help=$("$program" --help) || bad "$program --help failed"
    expect "$program --help, first line" "$(head -n1 <<<"$help")" "$(awk 'f {sub(/^ +/, ""); print; exit} /^SYNOPSIS$/ {f = 1}' <<<"$page")"
    [ "$program" != daxo-updater ] ||
        contains "man daxo-updater: the rule's place" "$page" "       /usr/lib/udev/rules.d/70-daxo-tavrin.rules"
done
expect "daxo-updater --version, first line" "$(daxo-updater --version | head -n1)" "daxo-updater $version"

# An update as the user runs it: an image stamped for the Tavrin, written into one.
head -c 131072 /dev/urandom >"$work/raw.bin"
(cd "$work" && daxo-updater stamp raw.bin firmware.bin --version 1.2 >/dev/null) || bad "stamp failed"
# Plugged in now, the rule in place: the packaged virtual Tavrin.
plug virtual-tavrin --uhid --sim-version 1.0 --image "$work/firmware.bin"
expect "plugged in after the install: $hidraw" "$(uaccess "$hidraw")" "tagged uaccess"
args=(update --path "$hidraw" firmware.bin)
echo "\$ daxo-updater ${args[*]}"
(cd "$work" && daxo-updater "${args[@]}") >"$work/update.out" 2>"$work/update.err"
rc=$?
tail -n 3 "$work/update.out"
expect "update exit status" "$rc" 0
expect "update's last line" "$(tail -n1 "$work/update.out")" "Update complete, new version is FW 1.2"
expect "the device's flash" "$(unplug)" \
    "Simulated device: flash equals the image's sections (131072 bytes in 1 section)"

# A Tavrin plugged in while the package goes loses the rule's group and access
# at once (the package's postrm), not only when it is plugged in again. Another
# USB HID device beside it (other ids: a security key, say, to which its user
# gave access) keeps its access.
sed 's|<vid>0x[0-9A-Fa-f]*</vid>|<vid>0x0F0F</vid>|' "$root/core/config/UpdaterInfo.xml" >"$work/other.xml"
plug "$tavrin" --uhid --config "$work/other.xml"
other=$hidraw other_pid=$tavrin_pid
chgrp plugdev "$other" && chmod 0640 "$other"
plug "$tavrin" --uhid
expect "plugged in before the removal: $hidraw" "$(access "$hidraw")" "root plugdev 660 uaccess"
echo "\$ dpkg -r daxo-updater"
dpkg -r daxo-updater || bad "dpkg -r failed"
udevadm settle
expect "after dpkg -r, not plugged in again: $hidraw as the kernel makes it" "$(access "$hidraw")" "root root 600"
expect "after dpkg -r: the other device $other keeps its access" "$(access "$other")" "root plugdev 640"
kill -INT "$other_pid" && wait "$other_pid"
other_pid=""
expect "the Tavrin plugged in at the removal, unplugged untouched" "$(unplug)" \
    "Simulated device: received nothing, flash untouched"
status() { dpkg-query -W -f='${db:Status-Status}' daxo-updater 2>/dev/null || true; }
# The package's files, and with `records` dpkg's own of it, still there.
left() {
    while read -r f; do
        # Folders the package shares with the system stay; its own go.
        if [ -d "$f" ]; then [[ $f == */daxo-updater ]] && echo "$f"; elif [ -e "$f" ]; then echo "$f"; fi
    done <"$work/files"
    [ "${1:-}" != records ] || ls /var/lib/dpkg/info/daxo-updater.* 2>/dev/null
}
# dpkg keeps a package with a postrm, for its purge, until it is purged.
expect "after dpkg -r: dpkg's state of it" "$(status)" "config-files"
expect "after dpkg -r: files of ours left" "$(left)" ""
echo "\$ dpkg -P daxo-updater"
dpkg -P daxo-updater || bad "dpkg -P failed"
expect "after dpkg -P: dpkg knows of it" "$(status)" ""
expect "after dpkg -P: files of ours left" "$(left records)" ""
[ $fail -eq 0 ] && echo "the package installed, worked and went away cleanly"
exit $fail
