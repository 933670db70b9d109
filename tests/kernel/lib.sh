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
