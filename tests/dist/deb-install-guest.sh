#!/usr/bin/env bash
# The package as a user meets it, in a root that goes away afterwards (an overlay
# over this machine's root): dpkg -i, the program, its help and man page, the udev rule
# applied to a Tavrin plugged in before the install (through uhid, with a real
# udevd), an update of that device, then dpkg -r leaving nothing of ours behind.
# Without /dev/uhid the device parts give way to the virtual link (--simulate).
#   deb-install-guest.sh DEB VERSION [VIRTUAL-TAVRIN]
set -uo pipefail
deb=$1 version=$2 tavrin=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
ok() { echo "ok: $*"; }
bad() { echo "!! $*"; fail=1; }
expect() {  # what got want
    if [ "$2" == "$3" ]; then ok "$1"; else printf '!! %s:\n%s\n-- expected:\n%s\n' "$1" "$2" "$3"; fail=1; fi
}
contains() {  # what text line
    if grep -qxF -- "$3" <<<"$2"; then ok "$1"; else printf '!! %s: no line\n%s\n-- in:\n%s\n' "$1" "$3" "$2"; fail=1; fi
}

# Never the machine's own root: an overlay or tmpfs root, or a chroot.
fstype=$(stat -f -c %T /)
if [ "$fstype" != overlayfs ] && [ "$fstype" != tmpfs ] &&
    [ "$(stat -c %d:%i /)" == "$(stat -c %d:%i /proc/1/root/. 2>/dev/null)" ]; then
    echo "!! / is $fstype and not a chroot: refusing to install packages into it"
    exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "!! not root"; exit 2; }
work=$(mktemp -d)
export HOME=${HOME:-$work}
tavrin_pid=""
cleanup() { [ -z "$tavrin_pid" ] || kill "$tavrin_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

expect "not installed before" "$(dpkg-query -W -f='${db:Status-Status}' daxo-updater 2>/dev/null || true)$(command -v daxo-updater || true)" ""

# A Tavrin is plugged in before the package arrives; udev runs as on a desktop.
hidraw=""
if [ -n "$tavrin" ] && [ -e /dev/uhid ]; then
    "$root/scripts/kernel/guest-udevd" || bad "udevd did not start"
    "$tavrin" --uhid >"$work/tavrin.out" 2>&1 &
    tavrin_pid=$!
    for _ in $(seq 100); do
        hidraw=$(sed -n 's/^Virtual Tavrin on \(\/dev\/hidraw[0-9]*\)$/\1/p' "$work/tavrin.out")
        [ -n "$hidraw" ] && break
        sleep 0.1
    done
    [ -n "$hidraw" ] || { bad "the virtual Tavrin did not appear: $(cat "$work/tavrin.out")"; hidraw=""; }
    udevadm settle
    [ -z "$hidraw" ] || expect "before the install: no uaccess tag on $hidraw" \
        "$(udevadm info -q property -n "$hidraw" | grep -c '^TAGS=.*:uaccess:' || true)" 0
fi

echo "\$ dpkg -i $(basename "$deb")"
dpkg -i "$deb" || bad "dpkg -i failed"
expect "installed" "$(dpkg-query -W -f='${db:Status-Status} ${Version}' daxo-updater)" "installed $version"
dpkg -L daxo-updater >"$work/files"

expect "daxo-updater on the PATH" "$(command -v daxo-updater)" /usr/bin/daxo-updater
expect "daxo-updater --version, first line" "$(daxo-updater --version | head -n1)" "daxo-updater $version"
help=$(daxo-updater --help) || bad "daxo-updater --help failed"
expect "daxo-updater --help, first line" "$(head -n1 <<<"$help")" "usage: daxo-updater COMMAND [OPTIONS] ARGUMENTS"
expect "man -w daxo-updater" "$(man -w daxo-updater)" /usr/share/man/man1/daxo-updater.1.gz
page=$(MANWIDTH=100 MANPAGER=cat man daxo-updater 2>"$work/man.err") || bad "man daxo-updater failed"
expect "man's complaints" "$(cat "$work/man.err")" ""
contains "man page: name" "$page" "       daxo-updater - firmware updater for the Tavrin"
contains "man page: the rule's place" "$page" "       /usr/lib/udev/rules.d/70-daxo-tavrin.rules"

# udev reads the rule from where the package put it, without a complaint about it.
udevadm test /sys/class/net/lo >"$work/udev-lo" 2>&1 || bad "udevadm test /sys/class/net/lo failed"
contains "udevadm reads the package's rule" "$(grep -F 70-daxo-tavrin.rules "$work/udev-lo")" \
    "Reading rules file: /usr/lib/udev/rules.d/70-daxo-tavrin.rules"
if [ -n "$hidraw" ]; then
    udevadm settle
    # The package's postinst reloaded the rules and replayed the device's event.
    contains "after the install: $hidraw tagged uaccess" \
        "$(udevadm info -q property -n "$hidraw" | sed -n 's/^TAGS=.*:uaccess:.*/uaccess/p')" uaccess
    syspath=$(udevadm info -q path -n "$hidraw")
    udevadm test "$syspath" >"$work/udev-test" 2>&1 || bad "udevadm test $syspath failed"
    contains "udevadm test reads the package's rule" "$(grep -o '/usr/lib/udev/rules.d/70-daxo-tavrin.rules' "$work/udev-test" | sort -u)" \
        /usr/lib/udev/rules.d/70-daxo-tavrin.rules
    grep -qE "uaccess" "$work/udev-test" || bad "udevadm test does not tag the device uaccess"
fi

# An update as the user runs it: a stamped image onto the device.
head -c 131072 /dev/urandom >"$work/raw.bin"
(cd "$work" && daxo-updater stamp raw.bin firmware.bin --version 1.2 >/dev/null) || bad "stamp failed"
if [ -n "$hidraw" ]; then
    echo "\$ daxo-updater update --path $hidraw firmware.bin"
    (cd "$work" && daxo-updater update --path "$hidraw" firmware.bin) >"$work/update.out" 2>"$work/update.err"
    rc=$?
else
    echo "\$ daxo-updater update --simulate --sim-version 1.0 firmware.bin"
    (cd "$work" && daxo-updater update --simulate --sim-version 1.0 firmware.bin) >"$work/update.out" 2>"$work/update.err"
    rc=$?
fi
tail -n 3 "$work/update.out"
expect "update exit status" "$rc" 0
expect "update's last line" "$(tail -n1 "$work/update.out")" "Update complete, new version is FW 1.2"
if [ -n "$tavrin_pid" ]; then
    kill -INT "$tavrin_pid"
    wait "$tavrin_pid"
    tavrin_pid=""
    tail -n1 "$work/tavrin.out"
    expect "what the device received" "$(tail -n1 "$work/tavrin.out")" \
        "Simulated device: received 131072 bytes"
fi

echo "\$ dpkg -r daxo-updater"
dpkg -r daxo-updater || bad "dpkg -r failed"
# Without conffiles dpkg forgets the package altogether.
expect "after dpkg -r: dpkg knows of it" "$(dpkg-query -W -f='${db:Status-Status}' daxo-updater 2>/dev/null || true)" ""
left=$(while read -r f; do
    # Folders the package shares with the system stay; its own go.
    if [ -d "$f" ]; then [[ $f == */daxo-updater ]] && echo "$f"; elif [ -e "$f" ]; then echo "$f"; fi
done <"$work/files"; ls /var/lib/dpkg/info/daxo-updater.* 2>/dev/null)
expect "after dpkg -r: files of ours left" "$left" ""
expect "after dpkg -r: daxo-updater on the PATH" "$(command -v daxo-updater || true)" ""
[ $fail -eq 0 ] && echo "the package installed, worked and went away cleanly"
exit $fail
