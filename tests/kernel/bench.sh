#!/usr/bin/env bash
# In the guest: the command line's shipped-size update against a bare loop of the
# same hidraw exchanges, each on a fresh virtual Tavrin on /dev/uhid, in three rounds. Prints the
# figures; the command line's time is taken less the 2 s it waits after the end
# reply, as the device is given its time there.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
loop=$DAXO_BUILD/tests/kernel/kernel_hidraw_loop
# What the command line may take beyond the bare loop, per exchange: its start,
# enumeration and handshake spread over the exchanges came to at most 120 us in
# any round measured; a wait of 1 ms for each report adds 1000 us.
limit=${DAXO_KERNEL_BENCH_LIMIT_US:-400}
make_image "$work/fw.bin"

# Three rounds, each side once in each, and the middle round counts:
# the emulated machine's speed moves by a quarter from one moment to the next,
# so a round compares two runs made close together and one odd round in either
# direction is left out, while the fault this looks for (a sleep or a wait per
# report) slows the command line in every round.
rounds=()
for round in 1 2 3; do
    start_tavrin 1 --image "$work/fw.bin" --sim-version 1.0
    line=$("$loop" "${nodes[0]}" "$work/fw.bin")
    check "bare loop ran ($round)" 0 $?
    stop_tavrin
    check "bare loop: flash ($round)" "Simulated device: flash equals the image's sections (131072 bytes in 1 section)" "$summary"
    l=$(sed -n 's/.* in \([0-9.]*\) s.*/\1/p' <<< "$line")
    exchanges=$(sed -n 's/.*: \([0-9]*\) exchanges.*/\1/p' <<< "$line")

    start_tavrin 1 --image "$work/fw.bin" --sim-version 1.0
    start=$(date +%s%N)
    "$updater" update "$work/fw.bin" > "$work/update.out" 2> "$work/update.err"
    status=$?
    end=$(date +%s%N)
    stop_tavrin
    check "command line: exit ($round)" 0 $status
    check "command line: result ($round)" "Update complete, new version is FW 1.2" "$(tail -n1 "$work/update.out")"
    check "command line: flash ($round)" "Simulated device: flash equals the image's sections (131072 bytes in 1 section)" "$summary"
    c=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 - 2 }')
    r=$(awk -v c="$c" -v l="$l" 'BEGIN { printf "%.3f", c / l }')
    x=$(awk -v c="$c" -v l="$l" -v n="$exchanges" 'BEGIN { printf "%.0f", (c - l) * 1e6 / n }')
    echo "round $round: bare loop $l s, daxo-updater $c s less the 2 s end wait, $r times, $x us more per exchange"
    rounds+=("$x $r $line")
done

middle=$(printf '%s\n' "${rounds[@]}" | sort -n | sed -n 2p)
read -r excess ratio line <<< "$middle"
echo "$line"
echo "daxo-updater update: $ratio times the bare loop, $excess us more per exchange, the middle of three rounds (goal 1.05 times)"
# A far slower command line is a fault; the 1.05 goal itself is shown, not
# enforced: the ratio follows the host, as the command line's start and
# handshake weigh more beside a faster loop, and a loaded machine moves both.
within=$(awk -v x="$excess" -v m="$limit" 'BEGIN { print (x <= m) ? "yes" : "no" }')
check "command line within $limit us per exchange of the bare loop" yes "$within"
finish
