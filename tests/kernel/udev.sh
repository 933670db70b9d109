#!/usr/bin/env bash
# In the guest: a user who may not open the Tavrin's hidraw node is told to
# install our udev rule; the rule, applied by a real systemd-udevd, matches the
# Tavrin the kernel knows through uhid and lets that user update it.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
rule=$DAXO_BUILD/app/cli/70-daxo-tavrin.rules
plugdev=$(getent group plugdev | cut -d: -f3)
[ -n "$plugdev" ] || { echo "FAIL: no group plugdev"; exit 1; }
# The user nobody, with and without the group plugdev.
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_member() { setpriv --reuid=65534 --regid=65534 --groups="$plugdev" "$@"; }
make_image "$work/small.bin" "$small"
chmod 755 "$work" && chmod 644 "$work/small.bin"

start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0
refused_at() { echo "daxo-updater: $1: the Tavrin is there, but this user may not open it: the udev rule 70-daxo-tavrin.rules is not installed: install the package daxo-updater (or copy the rule cmake --install puts in /usr/local/lib/udev/rules.d to /etc/udev/rules.d), then plug the device in again"; }
refused=$(refused_at "${nodes[0]}")
out=$(as_user "$updater" list 2>&1 >/dev/null)
check "list without the right: the rule is named" "$refused" "$out"
out=$(as_user "$updater" update --config "$small" "$work/small.bin" 2> "$work/refused.err")
check "update without the right: exit" 1 $?
check "update without the right: the rule is named, not a missing device" "$refused" \
    "$(grep -e "may not open" -e "Can't find device" "$work/refused.err")"
check "update without the right: the final line" "${refused#daxo-updater: }" "$(tail -n1 <<< "$out")"

# The rule in udev's runtime folder, udevd started: the node is re-read.
mkdir -p /run/udev/rules.d && cp "$rule" /run/udev/rules.d/
"$DAXO_SOURCE/scripts/kernel/guest-udevd" 2>/dev/null || check "guest-udevd" 0 $?
tags=$(udevadm info "${nodes[0]}" | sed -n 's/^E: TAGS=//p')
check "udevadm info: the rule's tag uaccess among $tags" yes "$(case $tags in *:uaccess:*) echo yes ;; esac)"
check "the node's group and mode" "plugdev 660" "$(stat -c '%G %a' "${nodes[0]}")"

out=$(as_member "$updater" update --config "$small" "$work/small.bin" 2> /dev/null)
check "update as a member of plugdev: exit" 0 $?
check "update as a member of plugdev: result" "Update complete, new version is FW 1.2" "$(tail -n1 <<< "$out")"
stop_tavrin
check "flash" "Simulated device: flash equals the image's sections (4096 bytes in 1 section)" "$summary"

# Where a seat manager runs, the node is the seat user's alone (uaccess): the
# group plugdev would let its members open it from any session. Each marker a
# seat manager leaves, then none again; a Tavrin plugged in under each.
for marker in /run/systemd/seats /run/systemd/system ""; do
    [ -z "$marker" ] || mkdir -p "$marker"
    start_tavrin 1 --config "$small" --sim-version 1.0
    want="root 600 uaccess" who="a seat manager ($marker)"
    [ -n "$marker" ] || want="plugdev 660 uaccess" who="no seat manager"
    tagged=$(udevadm info "${nodes[0]}" | sed -n 's/^E: TAGS=.*:uaccess:.*/ uaccess/p')
    check "$who: the node's group and mode, its tag" "$want" "$(stat -c '%G %a' "${nodes[0]}")$tagged"
    if [ -n "$marker" ]; then
        out=$(as_member "$updater" list 2>&1 >/dev/null)
        check "$who: a member of plugdev may not open it" "$(refused_at "${nodes[0]}")" "$out"
    fi
    stop_tavrin
    [ -z "$marker" ] || rmdir "$marker"
done
finish
