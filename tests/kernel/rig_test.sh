#!/usr/bin/env bash
# vm-run itself, from the host: the guest's exit status, arguments, working
# directory, DAXO_* variables, --out folder and --cpus come through; --writable-root
# writes vanish with the guest; a guest whose kernel dies gives no verdict and
# fails the run; a machine with uhid, as root, still gets a guest unless --direct
# asks for none, which never goes with --writable-root.
set -uo pipefail
vmrun=$DAXO_SOURCE/scripts/kernel/vm-run
out=$DAXO_OUT
rm -rf "$out" && mkdir -p "$out"
fails=0
check() {  # NAME EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        fails=$((fails + 1))
    fi
}

cat > "$out/guest.sh" <<'GUEST'
#!/bin/bash
printf '%s|' "$@"; echo
echo "cwd $PWD uid $(id -u) token $DAXO_RIG_TOKEN other ${OTHER_RIG_TOKEN:-unset}"
echo "cpus $(nproc)"
[ -c /dev/uhid ] && echo "uhid there"
grep -q '^hid_generic ' /proc/modules && echo "hid-generic loaded"
touch /etc/daxo-rig 2>/dev/null || echo "root read-only"
echo written > "$DAXO_OUT/from-guest"
exit 7
GUEST
chmod +x "$out/guest.sh"
cd "$out"
got=$(DAXO_RIG_TOKEN=t1 OTHER_RIG_TOKEN=t2 "$vmrun" --out "$out" --cpus 2 --timeout 200 ./guest.sh "a b" "" c 2>&1)
check "exit status" 7 $?
check "output" "a b||c|
cwd $out uid 0 token t1 other unset
cpus 2
uhid there
hid-generic loaded
root read-only" "$got"
check "--out" written "$(cat "$out/from-guest" 2>/dev/null)"
got=$("$vmrun" --cpus 0 ./guest.sh 2>&1)
check "--cpus 0: refused" "2|vm-run: --cpus takes a number of processors, 1 to 99" "$?|$got"

# A writable root (gone with the guest); then the kernel panics mid-script: no verdict.
printf '#!/bin/bash\ntouch /etc/daxo-rig && echo "root writable"\nsleep 1\necho c > /proc/sysrq-trigger\nexit 0\n' \
    > "$out/panic.sh"
chmod +x "$out/panic.sh"
"$vmrun" --writable-root --timeout 200 "$out/panic.sh" > "$out/panic.log" 2>&1
status=$?
check "a guest that dies fails" 125 "$status"
check "and says so" 1 "$(grep -c 'the guest ended without a verdict' "$out/panic.log")"
check "--writable-root" "root writable" "$(grep -x 'root writable' "$out/panic.log")"
check "--writable-root leaves the host's root alone" absent "$(ls /etc/daxo-rig 2>/dev/null || echo absent)"

# As root on a machine with /dev/uhid (or without): vm-run in a mount namespace
# of its own whose /dev holds a few of this machine's nodes and, with `uhid`, a
# stand-in for the kernel's (a plain file). modprobe is a no-op there, so this
# machine's kernel is left as it is.
as_machine() {  # uhid|no-uhid COMMAND...
    local user=""
    [ "$(id -u)" -eq 0 ] || user=--map-root-user
    unshare --mount --propagation private $user bash -c '
        set -e
        held=$(mktemp -d)
        mount --rbind /dev "$held"
        mount -t tmpfs -o mode=0755 tmpfs /dev
        for node in null zero full random urandom; do
            touch "/dev/$node" && mount --bind "$held/$node" "/dev/$node"
        done
        umount -l "$held" && rmdir "$held"
        ln -s /proc/self/fd /dev/fd
        [ "$1" = no-uhid ] || touch /dev/uhid
        mkdir /dev/bin && printf "#!/bin/sh\nexit 0\n" > /dev/bin/modprobe && chmod +x /dev/bin/modprobe
        shift
        PATH=/dev/bin:$PATH exec "$@"' sh "$@"
}
# Says where it runs; harmless wherever that is.
printf '#!/bin/sh\nif [ -f /run/daxo-vm/job ]; then echo "in a guest"; else echo "on this machine"; fi\n' \
    > "$out/where.sh"
chmod +x "$out/where.sh"
got=$(as_machine uhid "$vmrun" --timeout 200 ./where.sh 2>&1)
check "uhid here, as root: still a guest" "0|in a guest" "$?|$got"
got=$(as_machine uhid "$vmrun" --direct ./where.sh 2>&1)
check "uhid here, as root, --direct: no guest" "0|on this machine" "$?|$got"
got=$(as_machine uhid "$vmrun" --direct --writable-root ./where.sh 2>&1)
check "--direct --writable-root: refused" "2|vm-run: --writable-root needs a guest, whose writes vanish with it; with --direct they would land on this machine's root" "$?|$got"
got=$(as_machine no-uhid "$vmrun" --direct ./where.sh 2>&1)
check "--direct without uhid: refused" "2|vm-run: --direct needs /dev/uhid on this machine and root" "$?|$got"

[ $fails -eq 0 ] && echo "vm-run: every check passed"
exit $((fails > 0))
