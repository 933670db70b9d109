#!/usr/bin/env bash
# In the guest: daxo-updater through hidapi's hidraw backend to virtual Tavrins
# the kernel knows through /dev/uhid: list, --json, --serial, a shipped-size
# update, and two faults, each with the exact lines the user sees.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
startup='FW upgrade process for Tavrin:
1. Hold the button on the Tavrin while you connect it to the computer by USB. 
2. Press Browse and choose the newest firmware file.
3. Press Connect. 
4. Press Update.
    Do not disconnect the device during the process, 
    that could damage the device.
5. At the end, confirm the window that is shown with OK. 
6. Then you may close the updater.'
make_image "$work/fw.bin"
make_image "$work/small.bin" "$small"

# Two devices: list, --json, then --serial picks the second for a shipped-size update.
start_tavrin 2 --image "$work/fw.bin" --sim-version 1.0
out=$("$updater" list 2>&1)
check "list: exit" 0 $?
check "list" "${nodes[0]}  serial VT0001  manufacturer -  product Daxo Tavrin (virtual)
${nodes[1]}  serial VT0002  manufacturer -  product Daxo Tavrin (virtual)" "$out"
json=$("$updater" list --json)
check "list --json: exit" 0 $?
check "list --json" "found
${nodes[0]}|VT0001||Daxo Tavrin (virtual)|true
${nodes[1]}|VT0002||Daxo Tavrin (virtual)|true" \
    "$(jq -r '.result, (.devices[] | "\(.path)|\(.serial)|\(.manufacturer)|\(.product)|\(.permitted)")' <<< "$json")"

out=$("$updater" update --serial VT0002 "$work/fw.bin" 2> "$work/err")
check "update --serial: exit" 0 $?
check "update --serial: lines" "$startup
Open $work/fw.bin
Verify bin file
Bin file version : FW 1.2
Bin verify passed
Device Version: FW 1.0
Update complete, new version is FW 1.2" "$out"
check "update --serial: progress to the end" "Progress 100.0%  131072/131072 bytes" \
    "$(grep -o 'Progress 100.0%  [0-9/]* bytes' "$work/err")"
stop_tavrin
check "update --serial: only the chosen device is written, all of it" \
    "${nodes[0]}: Simulated device: received nothing, flash untouched
${nodes[1]}: Simulated device: flash equals the image's sections (131072 bytes in 1 section)" "$summary"

# The device's own strings through the kernel and hidapi: a serial that is not
# ASCII is shown and chosen as it is, an escape sequence is shown escaped, and
# --json gives both as the device does. --received makes its file for root alone.
plain='Tavrín-Ω1'
escape=$'\e[31mVT2\e[0m'
start_tavrin 2 --config "$small" --image "$work/small.bin" --sim-version 1.0 \
    --sim-serial "$plain" --sim-serial "$escape" --received "$work/strings.received"
check "--received: a new file, mode 0600" 600 "$(stat -c %a "$work/strings.received")"
out=$("$updater" list --config "$small" 2>&1)
check "device strings: list: exit" 0 $?
check "device strings: list" "${nodes[0]}  serial Tavrín-Ω1  manufacturer -  product Daxo Tavrin (virtual)
${nodes[1]}  serial \\x1b[31mVT2\\x1b[0m  manufacturer -  product Daxo Tavrin (virtual)" "$out"
check "device strings: list --json" "$plain
$escape" "$("$updater" list --config "$small" --json | jq -r '.devices[].serial')"
out=$("$updater" update --config "$small" --serial "$plain" "$work/small.bin" 2> /dev/null)
check "device strings: update --serial: exit" 0 $?
check "device strings: update --serial: the final line" "Update complete, new version is FW 1.2" "${out##*$'\n'}"
stop_tavrin
check "device strings: only the chosen device is written" \
    "${nodes[0]}: Simulated device: flash equals the image's sections (4096 bytes in 1 section)
${nodes[1]}: Simulated device: received nothing, flash untouched" "$summary"

# What a run on the small image prints: its verification, the handshake, then
# LINES (one per |).
small_run_lines() {
    printf '%s\n' "A small Tavrin for the kernel tests." "Open $work/small.bin" "Verify bin file" \
        "Bin file version : FW 1.2" "Bin verify passed" "Device Version: FW 1.0"
    printf '%s\n' "${1//|/$'\n'}"
}

# Faults: each run stops at the failed step; the device receives nothing after it.
# KIND  FAULT  LINES AFTER THE VERSION  REPORTS RECEIVED  TAVRIN ENDS BY ITSELF
faults=(
    "refused refuse@data:5x1000 Can't write data(103)|Can't write data(103)|Can't write data(103)|Device Download Data Error(105) 10"
    "unplugged unplug@data:5 Read data reply fail(102)|Write data fail(101)|Write data fail(101)|Device Download Data Error(105) 8"
)
for row in "${faults[@]}"; do
    read -r kind fault rest <<< "$row"
    count=${rest##* }
    lines=${rest% *}
    start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-fault "$fault" \
        --received "$work/received"
    out=$("$updater" update --config "$small" "$work/small.bin" 2> /dev/null)
    check "$kind: exit" 1 $?
    check "$kind: lines" "$(small_run_lines "$lines")" "$out"
    stop_tavrin
    check "$kind: reports received" "$count" "$(wc -l < "$work/received")"
    # The last report is data report 5 (address 0x50); the ones before it, the start code, erase and data 0..4.
    check "$kind: the last report is the failed one" "554f01c2000050" "$(tail -n1 "$work/received" | cut -c1-14)"
    check "$kind: flash" "Simulated device: flash differs from the image's sections (3997 of 4096 bytes differ, first at flash address 0x000050)" "$summary"
done

# A node whose device has other ids is no Tavrin: --path to it finds none and
# writes nothing there. One case for each id.
not_found="A small Tavrin for the kernel tests.
Open $work/small.bin
Verify bin file
Bin file version : FW 1.2
Bin verify passed
Can't find device
Can't find device, Please connect device!"
for ids in "0x1209 0x0002" "0x120a 0x0001"; do
    read -r vid pid <<< "$ids"
    sed -e "s|<vid>0x1209</vid>|<vid>$vid</vid>|" -e "s|<pid>0x0001</pid>|<pid>$pid</pid>|" "$small" > "$work/other.xml"
    start_tavrin 1 --config "$work/other.xml" --sim-version 1.0
    out=$("$updater" update --config "$small" --path "${nodes[0]}" "$work/small.bin" 2> /dev/null)
    check "--path to $vid:$pid: exit" 1 $?
    check "--path to $vid:$pid: lines" "$not_found" "$out"
    stop_tavrin
    check "--path to $vid:$pid: nothing written" "Simulated device: received nothing, flash untouched" "$summary"
done

# The device chosen, swapped on its node for another while the run waits for
# the system bus (before its handshake): the run fails with a line naming what
# is there, and neither device receives a report. Other ids as above, now
# behind a node listed with the right ones.
# CHOICE (NODE: the first's node)  FIRST'S SERIAL  SECOND'S SERIAL, CONFIGURATION  WHAT IS THERE
sed -e "s|<pid>0x0001</pid>|<pid>0x0002</pid>|" "$small" > "$work/other-pid.xml"
swaps=(
    "--serial=VTA|VTA|VTB|$small|a Tavrin with serial VTB"
    "--serial=VTA|VTA|VTA|$small|a Tavrin with its serial, plugged in since it was chosen"
    "|VTA|VTB|$small|a Tavrin with serial VTB"
    "--path=NODE|VTA|VTA|$work/other-pid.xml|a device with other ids (vid 0x1209, pid 0x0002)"
)
for row in "${swaps[@]}"; do
    IFS='|' read -r choice a b config there <<< "$row"
    name="swapped, ${choice:-one device}, $a for $b"
    serve="--image $work/small.bin --sim-version 1.0"
    # shellcheck disable=SC2086
    swap_during_hold "--config $small --sim-serial $a $serve" "--config $config --sim-serial $b $serve" \
        --config "$small" $choice "$work/small.bin"
    check "$name: exit" 1 "$swap_code"
    check "$name: lines" "$not_found" "$swap_out"
    check "$name: why" \
        "daxo-updater: $swap_node is not the Tavrin chosen (serial VTA) any more: $there is there now; nothing was written to it" \
        "$(grep -v "can't hold off" <<< "$swap_err")"
    check "$name: the first received nothing" "Simulated device: received nothing, flash untouched" "$swap_first"
    check "$name: the second received nothing" "Simulated device: received nothing, flash untouched" "$swap_second"
done

# A late reply, then a later fault: the late reply answers its report's second
# attempt and that attempt's own reply is dropped, so every later report reads
# its own reply. A run that completes leaves the image in flash.
# FAULTS  EXIT  LINES AFTER THE VERSION
late=(
    "late@data:3,refuse@data:4 0 Unknow reply code(104)|Can't write data(103)|Update complete, new version is FW 1.2"
    "late@erase,refuse@data:10 0 Unknow reply code(95)|Can't write data(103)|Update complete, new version is FW 1.2"
    "late@data:2,unplug@data:4 1 Unknow reply code(104)|Read data reply fail(102)|Write data fail(101)|Write data fail(101)|Device Download Data Error(105)"
)
for row in "${late[@]}"; do
    read -r faultlist code lines <<< "$row"
    IFS=, read -r first later <<< "$faultlist"
    start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-fault "$first" --sim-fault "$later"
    out=$("$updater" update --config "$small" "$work/small.bin" 2> /dev/null)
    check "$faultlist: exit" "$code" $?
    check "$faultlist: lines" "$(small_run_lines "$lines")" "$out"
    stop_tavrin
    if [ "$code" -eq 0 ]; then
        check "$faultlist: flash" "Simulated device: flash equals the image's sections (4096 bytes in 1 section)" "$summary"
    else
        # Data reports 0 to 3 were written; the device was gone before report 4.
        check "$faultlist: flash" "differs from 0x000040" \
            "$(sed -n 's/^Simulated device: flash \(differs\) from .* first at flash address \(0x[0-9a-f]*\))$/\1 from \2/p' <<< "$summary")"
    fi
done
finish
