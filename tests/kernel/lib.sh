# Sourced by the kernel tests' guest scripts: the programs, a shipped-size image,
# virtual Tavrins on /dev/uhid, and checks that compare what the user sees.
set -uo pipefail
updater=$DAXO_BUILD/app/cli/daxo-updater
tavrin=$DAXO_BUILD/sim/uhid/virtual-tavrin
maker=$DAXO_BUILD/sim/image/make-test-image
work=$(mktemp -d)
fails=0

small=$DAXO_SOURCE/tests/kernel/Small.xml

# The tests' image for the configuration (the shipped one by default), stamped
# FW 1.2, from the seed the counts of differing flash bytes in the checks were
# taken with.
make_image() {  # OUT [CONFIG]
    "$maker" --config "${2:-$DAXO_SOURCE/core/config/UpdaterInfo.xml}" --seed 16 --version 1.2 "$1" ||
        { echo "FAIL: make-test-image"; exit 1; }
}

# Starts virtual-tavrin with ARGS and waits for its node lines; its standard
# output goes to $work/tavrin.out. Sets tavrin_pid and nodes (one per device).
start_tavrin() {  # DEVICES ARGS...
    local count=$1; shift
    "$tavrin" --uhid --sim-devices "$count" "$@" > "$work/tavrin.out" 2> "$work/tavrin.err" &
    tavrin_pid=$!
    local deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(grep -c '^Virtual Tavrin on ' "$work/tavrin.out")" -ge "$count" ] && break
        kill -0 "$tavrin_pid" 2>/dev/null || break
        sleep 0.05
    done
    mapfile -t nodes < <(sed -n 's/^Virtual Tavrin on //p' "$work/tavrin.out")
    if [ "${#nodes[@]}" -ne "$count" ]; then
        echo "FAIL: virtual-tavrin made ${#nodes[@]} of $count nodes"; cat "$work/tavrin.out" "$work/tavrin.err"; exit 1
    fi
}

# Ends virtual-tavrin (Ctrl-C) unless it ended by itself; its summary lines into
# `summary` (the node lines left out).
stop_tavrin() {
    kill -INT "$tavrin_pid" 2>/dev/null
    wait "$tavrin_pid"
    local status=$?
    [ $status -eq 0 ] || { echo "FAIL: virtual-tavrin exited $status"; cat "$work/tavrin.err"; fails=$((fails + 1)); }
    summary=$(grep -v '^Virtual Tavrin on ' "$work/tavrin.out")
}

# Waits up to 30 s for the file test TEST (-e, -S ...) to hold for PATH.
wait_for() {  # TEST PATH
    local deadline=$((SECONDS + 30))
    until [ "$1" "$2" ]; do
        [ $SECONDS -lt $deadline ] || { echo "FAIL: no $2 after 30 s"; exit 1; }
        sleep 0.05
    done
}

# The device chosen swapped for another on its node between its choice and its
# run. Plugs in a Tavrin with FIRST's options and starts the updater with ARGS
# (NODE among them stands for the first's node) on a system bus that takes its
# call and answers nothing (held-bus.py). Once the updater waits on the bus, it
# is stopped, the first is pulled out and one with SECOND's options plugged
# in, which must take the same node; then the updater goes on, and the bus
# lets it go. Sets swap_code, swap_out and swap_err (the updater's), swap_node,
# and swap_first and swap_second (what each device's flash holds).
swap_during_hold() {  # "FIRST" "SECOND" ARGS...
    local first=$1 second=$2 bus=$work/held-bus
    shift 2
    if [ ! -S "$bus" ]; then
        # One bus for every swap of the script (python starts slowly in a guest); it ends with the script.
        /usr/bin/python3 "$DAXO_SOURCE/tests/kernel/held-bus.py" "$bus" "$bus.accepted" "$bus.release" &
        held_bus_pid=$!
        trap 'kill $held_bus_pid' EXIT
        wait_for -S "$bus"
    fi
    # shellcheck disable=SC2086
    start_tavrin 1 $first
    swap_node=${nodes[0]}
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus "$updater" update "${@//NODE/$swap_node}" \
        > "$work/swap.out" 2> "$work/swap.err" &
    local run=$!
    wait_for -e "$bus.accepted"
    kill -STOP $run
    stop_tavrin
    swap_first=$summary
    # shellcheck disable=SC2086
    start_tavrin 1 $second
    check "swap: the newcomer on the same node" "$swap_node" "${nodes[0]}"
    kill -CONT $run
    touch "$bus.release"
    wait $run
    swap_code=$?
    stop_tavrin
    swap_second=$summary
    swap_out=$(cat "$work/swap.out")
    swap_err=$(tr '\r' '\n' < "$work/swap.err" | grep -v -E '^(Progress|$)')
}

# A check: NAME EXPECTED ACTUAL; a difference is shown line by line.
check() {
    if [ "$2" != "$3" ]; then
        echo "FAIL: $1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /'
        fails=$((fails + 1))
    fi
}

# Ends the script: its verdict.
finish() {
    if [ $fails -eq 0 ]; then echo "$(basename "$0"): every check passed"; exit 0; fi
    echo "$(basename "$0"): $fails check(s) failed"
    exit 1
}
