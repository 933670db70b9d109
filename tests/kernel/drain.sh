#!/usr/bin/env bash
# In the guest: the hidapi link's drains over hidraw, against a uhid Tavrin that
# answers a frame (20 ms) after each report. The wait for a reply still owed
# waits for it; a run's flush drops the reply that has come and keeps the one
# still on its way.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
probe=$DAXO_BUILD/tests/kernel/kernel_drain_probe
make_image "$work/small.bin" "$small"
start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-latency 20
mapfile -t lines < <("$probe" "${nodes[0]}" 200)
stop_tavrin
printf '%s\n' "${lines[@]}"
check "probe ran" 3 "${#lines[@]}"
owed=${lines[0]:-}
ms=${owed##* }
check "the owed reply is waited for" "owed: done" "${owed% *}"
check "and comes within its frame and a margin, not after the time-out" yes \
    "$( [ "${ms:-999}" -lt 150 ] 2>/dev/null && echo yes || echo no)"
check "the flush keeps a reply still on its way" "on its way: done" "${lines[1]:-}"
check "the flush drops a reply that has come" "come: timed out" "${lines[2]:-}"
finish
