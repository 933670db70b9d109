#!/usr/bin/env bash
# In the guest: update --all with three virtual Tavrins on /dev/uhid, the second
# unplugged mid-run: two complete, one failed, in the summary and in the flash.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
make_image "$work/small.bin" "$small"
start_tavrin 3 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-fault unplug@data:100@2
"$updater" update --all --config "$small" "$work/small.bin" > "$work/out" 2> /dev/null
check "exit" 1 $?
# The summary table, each time read as TIME and the columns' padding squeezed.
table=$(sed -n '/^DEVICE /,$p' "$work/out" | sed -E 's/ [0-9]{2}:[0-9]{2}\.[0-9] / TIME /' | tr -s ' ')
check "summary" "DEVICE SERIAL RESULT OLD NEW TIME MESSAGE
${nodes[0]} VT0001 complete FW 1.0 FW 1.2 TIME Update complete, new version is FW 1.2
${nodes[1]} VT0002 failed FW 1.0 - TIME Device Download Data Error(105)
${nodes[2]} VT0003 complete FW 1.0 FW 1.2 TIME Update complete, new version is FW 1.2
2 of 3 devices complete" "$table"
check "the unplugged device's lines" "${nodes[1]}: Device Version: FW 1.0
${nodes[1]}: Read data reply fail(102)
${nodes[1]}: Write data fail(101)
${nodes[1]}: Write data fail(101)
${nodes[1]}: Device Download Data Error(105)" "$(grep "^${nodes[1]}: " "$work/out")"
stop_tavrin
check "flash" "${nodes[0]}: Simulated device: flash equals the image's sections (4096 bytes in 1 section)
${nodes[1]}: Simulated device: flash differs from the image's sections (2483 of 4096 bytes differ, first at flash address 0x000640)
${nodes[2]}: Simulated device: flash equals the image's sections (4096 bytes in 1 section)" "$summary"
finish
