#!/usr/bin/env bash
# In the guest: update --station while virtual Tavrins are plugged in on /dev/uhid
# one after another and two at once; one has a fault that fails it, one is
# unplugged mid-run, one is unplugged after it completed and plugged in again
# (updated again only then). The station's lines, log, JSON and exit status,
# and what each device's flash holds; a user without the right to the node is
# told of the rule.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
make_image "$work/small.bin" "$small"
startup="A small Tavrin for the kernel tests.
Open $work/small.bin
Verify bin file
Bin file version : FW 1.2
Bin verify passed"
equal="Simulated device: flash equals the image's sections (4096 bytes in 1 section)"

declare -A pid node flash
# Plugs in virtual Tavrins as NAME, each with its serial, and waits for their
# nodes: node[NAME], node[NAME.2] for a second one.
plug() {  # NAME SERIALS ARGS...
    local name=$1 serials=($2) args=() s
    shift 2
    for s in "${serials[@]}"; do args+=(--sim-serial "$s"); done
    "$tavrin" --uhid --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-devices ${#serials[@]} \
        "${args[@]}" "$@" --received "$work/$name.received" > "$work/$name.out" 2> "$work/$name.err" &
    pid[$name]=$!
    local deadline=$((SECONDS + 30))
    while [ "$(grep -c '^Virtual Tavrin on ' "$work/$name.out")" -lt ${#serials[@]} ]; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 "${pid[$name]}" 2>/dev/null; then
            echo "FAIL: $name: no nodes"; cat "$work/$name.out" "$work/$name.err"; exit 1
        fi
        sleep 0.05
    done
    local found
    mapfile -t found < <(sed -n 's/^Virtual Tavrin on //p' "$work/$name.out")
    node[$name]=${found[0]}
    [ ${#found[@]} -lt 2 ] || node[$name.2]=${found[1]}
}

# Unplugs NAME's devices (Ctrl-C to its virtual-tavrin, unless they went by
# themselves): what each flash holds into flash[NAME].
unplug() {  # NAME
    kill -INT "${pid[$1]}" 2>/dev/null
    wait "${pid[$1]}"
    check "$1: virtual-tavrin's exit" 0 $?
    flash[$1]=$(grep -v '^Virtual Tavrin on ' "$work/$1.out")
}

# Waits until the station (its standard output in FILE) has ended COUNT devices.
ended() {  # FILE COUNT
    local deadline=$((SECONDS + 60))
    while [ "$(grep -c -E '  (complete|failed|no-permission)  ' "$1")" -lt "$2" ]; do
        if [ $SECONDS -ge $deadline ] || ! kill -0 "$station" 2>/dev/null; then
            echo "FAIL: the station ended fewer than $2 devices"; cat "$1" "$work/station.err"; exit 1
        fi
        sleep 0.05
    done
}

# Its times read as TIME and ms.
times() { sed -E -e 's/  [0-9]{2}:[0-9]{2}\.[0-9]/  TIME/' -e 's/; [0-9]+ ms$/; N ms/' "$@"; }

"$updater" update --station --count 5 --config "$small" --log "$work/station.log" "$work/small.bin" \
    > "$work/station.out" 2> "$work/station.err" &
station=$!
plug A SA01
ended "$work/station.out" 1
plug BC "SB01 SC01" --sim-fault refuse@data:5x1000@2
ended "$work/station.out" 3
plug D SD01 --sim-fault unplug@data:100
ended "$work/station.out" 4
# A stayed plugged in all along, updated once; pulled out and plugged in again, it is updated again.
unplug A
check "A: one run's reports (start, erase, 256 data, version, end)" 260 "$(wc -l < "$work/A.received")"
plug A2 SA01
wait "$station"
check "station: exit" 1 $?
unplug A2
unplug BC
unplug D

a="${node[A]}  SA01  complete  FW 1.0 -> FW 1.2  TIME"
b="${node[BC]}  SB01  complete  FW 1.0 -> FW 1.2  TIME"
c="${node[BC.2]}  SC01  failed  FW 1.0 -> -  TIME  Device Download Data Error(105)"
d="${node[D]}  SD01  failed  FW 1.0 -> -  TIME  Device Download Data Error(105)"
a2="${node[A2]}  SA01  complete  FW 1.0 -> FW 1.2  TIME"
check "station: its lines" "$startup
$a
$c
$b
$d
$a2
3 of 5 devices complete
Not complete:
  $c
  $d" "$(times "$work/station.out")"
check "station: standard error" \
    "Station: each Tavrin in upgrade mode is updated as it is connected, 5 in all (Ctrl-C ends)
daxo-updater: can't hold off sleep or shutdown during the update (no system bus: No such file or directory)" \
    "$(cat "$work/station.err")"
check "station: the log's outcomes" "device ${node[A]}, serial SA01: complete; version before FW 1.0, after FW 1.2; 4096 of 4096 bytes written; 0 failed attempts; N ms
device ${node[BC.2]}, serial SC01: failed; version before FW 1.0, after -; 80 of 4096 bytes written; 3 failed attempts; N ms
device ${node[BC]}, serial SB01: complete; version before FW 1.0, after FW 1.2; 4096 of 4096 bytes written; 0 failed attempts; N ms
device ${node[D]}, serial SD01: failed; version before FW 1.0, after -; 1600 of 4096 bytes written; 3 failed attempts; N ms
device ${node[A2]}, serial SA01: complete; version before FW 1.0, after FW 1.2; 4096 of 4096 bytes written; 0 failed attempts; N ms
result: failed (exit 1): 3 of 5 devices complete" "$(grep -E '^(device|result)' "$work/station.log" | times)"
check "flash: A, then A again" "$equal
$equal" "${flash[A]}
${flash[A2]}"
check "flash: B and C" "${node[BC]}: $equal
${node[BC.2]}: Simulated device: flash differs from the image's sections (3997 of 4096 bytes differ, first at flash address 0x000050)" \
    "${flash[BC]}"
check "flash: D" "first at flash address 0x000640" "$(grep -o 'first at flash address 0x[0-9a-f]*' <<< "${flash[D]}")"

# For a line's systems: two plugged in before the station starts, taken at once; a JSON line each, then the summary.
plug EF "SE01 SF01" --sim-fault refuse@data:5x1000@2
json=$("$updater" update --station --count 2 --json --config "$small" "$work/small.bin" 2> /dev/null)
check "--json: exit" 1 $?
unplug EF
check "--json: a line per device, then the summary" "device|${node[EF.2]}|SF01|failed|1.0|null|80|3
device|${node[EF]}|SE01|complete|1.0|1.2|4096|0
summary|failed|1|1 of 2 devices complete|1|1" "$(jq -r 'if .event == "device" then
        "\(.event)|\(.device.path)|\(.device.serial)|\(.result)|\(.old_version)|\(.new_version)|\(.bytes_written)|\(.failed_attempts | length)"
    else "\(.event)|\(.result)|\(.exit_code)|\(.message)|\(.devices_complete)|\(.devices_failed)" end' <<< "$json")"

# A user who may not open the node: told of the rule once, and the device counts as failed.
chmod 755 "$work" && chmod 644 "$work/small.bin"
plug G SG01
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$updater" update --station --count 1 --config "$small" "$work/small.bin" 2> "$work/nobody.err")
check "no right: exit" 1 $?
unplug G
refusal="${node[G]}: the Tavrin is there, but this user may not open it: the udev rule 70-daxo-tavrin.rules is not installed: install the package daxo-updater (or copy the rule cmake --install puts in /usr/local/lib/udev/rules.d to /etc/udev/rules.d), then plug the device in again"
check "no right: the lines" "${node[G]}  SG01  no-permission  - -> -  TIME  $refusal
0 of 1 device complete
Not complete:
  ${node[G]}  SG01  no-permission  - -> -  TIME  $refusal" "$(tail -n 4 <<< "$out" | times)"
check "no right: the rule, once" "daxo-updater: $refusal" "$(grep 'may not open' "$work/nobody.err")"
check "no right: nothing written" "Simulated device: received nothing, flash untouched" "${flash[G]}"

# The device taken, swapped on its node for another while its run waits for the
# system bus: that run fails with its line, the station takes no other
# (--count 1), and neither device receives a report.
serve="--config $small --image $work/small.bin --sim-version 1.0"
swap_during_hold "$serve --sim-serial SH01" "$serve --sim-serial SH02" --station --count 1 --config "$small" \
    "$work/small.bin"
check "swapped: exit" 1 "$swap_code"
why="$swap_node is not the Tavrin chosen (serial SH01) any more: a Tavrin with serial SH02 is there now; nothing was written to it"
check "swapped: the lines" "$startup
$swap_node  SH01  not-found  - -> -  TIME  $why
0 of 1 device complete
Not complete:
  $swap_node  SH01  not-found  - -> -  TIME  $why" "$(times <<< "$swap_out")"
check "swapped: standard error" "Station: each Tavrin in upgrade mode is updated as it is connected, 1 in all (Ctrl-C ends)
daxo-updater: $why" "$(grep -v "can't hold off" <<< "$swap_err")"
check "swapped: the first received nothing" "Simulated device: received nothing, flash untouched" "$swap_first"
check "swapped: the second received nothing" "Simulated device: received nothing, flash untouched" "$swap_second"
finish
