#!/bin/bash
# In a guest of scripts/kernel/vm-run, as root: a uhid Tavrin, then DaxoUpdaterWin
# under Wine with no virtual device of its own, driven by win_kernel_update_tests
# through Browse, Connect and Update; at the end the device's flash must equal
# the image.
#   win_update.sh NATIVE-TREE TEST-PROGRAM.exe CONFIG WINEPREFIX
# The prefix is written: vm-run --writable-root keeps the writes in the guest.
set -uo pipefail
native=$1 tests=$2 config=$3 prefix=$4
out=${DAXO_OUT:-/tmp/daxo-win-kernel}
mkdir -p "$out" && find "$out" -mindepth 1 -delete || exit 1  # a mount point in the guest: emptied, not removed
fail() { echo "!! $*"; exit 1; }
took() { echo "-- $1 after $((SECONDS)) s"; }
[ -f "$prefix/system.reg" ] || fail "no Wine prefix at $prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"

# The image: the tests' one for the configuration, the same every run, stamped FW 1.2.
"$native/sim/image/make-test-image" --config "$config" --version 1.2 "$out/firmware-1.2.bin" \
    || fail "the image was not made"

# Debian's Wine leaves its hidraw bus off while SDL is on and SDL2 is missing.
# Written into the registry file before any Wine process starts: a Wine start
# costs a minute and more in an emulated guest, a second one for the setting
# would double it. A key given twice in the file takes the later values.
printf '\n[System\\\\CurrentControlSet\\\\Services\\\\winebus] %s\n"Enable SDL"=dword:00000000\n' \
    "$(date +%s)" >> "$prefix/system.reg" || fail "winebus could not be set"
took "Wine prefix set"

# The device before Wine starts: with no udevd in the guest, Wine's bus
# only finds what is there when it starts.
# The handshake's first reply comes late, and a data report is refused once: the
# run must still read each reply as its own report's and leave the image in flash.
"$native/sim/uhid/virtual-tavrin" --uhid --config "$config" --image "$out/firmware-1.2.bin" \
    --sim-fault late@start --sim-fault refuse@data:20 > "$out/tavrin.log" 2>&1 &
tavrin=$!
for _ in $(seq 100); do
    grep -q '^Virtual Tavrin on /dev/hidraw' "$out/tavrin.log" && break
    kill -0 $tavrin 2>/dev/null || break
    sleep 0.1
done
grep '^Virtual Tavrin on /dev/hidraw' "$out/tavrin.log" || { cat "$out/tavrin.log"; fail "no uhid Tavrin"; }

Xvfb :9 -screen 0 1024x768x24 -nolisten tcp > "$out/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X9 ] && break; sleep 0.1; done
export DISPLAY=:9
took "device and display up"

# Wine's first start (its services, the device bus) takes a minute and more in
# an emulated guest; the desktop, started with the program's first window, gives
# up when that start is still under way.
# The server stays for the programs that follow, as on the host's test display.
wineserver -p
WINEDEBUG=-all,err+all wine cmd /c exit 0 > "$out/wine-start.log" 2>&1
took "Wine started"

DAXO_KERNEL_IMAGE="$out/firmware-1.2.bin" WINEDEBUG=-all,err+all wine "$tests" 2>&1 | tr -d '\r' | tee "$out/gui.log"
status=${PIPESTATUS[0]}
took "the program's run ended"
wineserver -k
kill -INT $tavrin; wait $tavrin
kill $xvfb 2>/dev/null
cat "$out/tavrin.log"
summary=$(tail -n 1 "$out/tavrin.log")
[ "$status" -eq 0 ] || fail "the program's run failed"
case $summary in
    *"flash equals the image's sections"*) echo "flash equals the image" ;;
    *) fail "the flash is not the image: $summary" ;;
esac
