#!/usr/bin/env bash
# In the guest: the command line's shipped-size update against a bare loop of the
# same hidraw exchanges, each on a fresh virtual Tavrin on /dev/uhid. Prints both
# figures; the command line's time is taken less the 2 s it waits after the end
# reply, as the device is given its time there.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
loop=$DAXO_BUILD/tests/kernel/kernel_hidraw_loop
limit=${DAXO_KERNEL_BENCH_LIMIT:-1.5}
make_image "$work/fw.bin"

start_tavrin 1 --image "$work/fw.bin" --sim-version 1.0
loop_line=$("$loop" "${nodes[0]}" "$work/fw.bin")
check "bare loop ran" 0 $?
stop_tavrin
check "bare loop: flash" "Simulated device: flash equals the image's sections (131072 bytes in 1 section)" "$summary"

start_tavrin 1 --image "$work/fw.bin" --sim-version 1.0
start=$(date +%s%N)
"$updater" update "$work/fw.bin" > "$work/update.out" 2> "$work/update.err"
status=$?
end=$(date +%s%N)
stop_tavrin
check "command line: exit" 0 $status
check "command line: result" "Update complete, new version is FW 1.2" "$(tail -n1 "$work/update.out")"
check "command line: flash" "Simulated device: flash equals the image's sections (131072 bytes in 1 section)" "$summary"

loop_s=$(sed -n 's/.* in \([0-9.]*\) s.*/\1/p' <<< "$loop_line")
cli_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 - 2 }')
ratio=$(awk -v c="$cli_s" -v l="$loop_s" 'BEGIN { printf "%.3f", c / l }')
echo "$loop_line"
echo "daxo-updater update: $cli_s s less the 2 s end wait; $ratio times the bare loop (goal 1.05)"
# A far slower command line is a fault (a sleep or a poll per report); the 1.05
# goal itself is shown, not enforced: a loaded machine moves both figures.
within=$(awk -v r="$ratio" -v m="$limit" 'BEGIN { print (r <= m) ? "yes" : "no" }')
check "command line within $limit times the bare loop" yes "$within"
finish
