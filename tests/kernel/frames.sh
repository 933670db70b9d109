#!/usr/bin/env bash
# In the guest: the uhid Tavrin keeps its latency as frames. An update at
# --sim-latency N takes a frame for each exchange, a reply is due at the end of
# the frame its report came in (not a whole latency after it), and a new
# connection's frames begin with its own first report, never the last one's.
. "$DAXO_SOURCE/tests/kernel/lib.sh"
probe=$DAXO_BUILD/tests/kernel/kernel_frame_probe
frame_ms=20
make_image "$work/small.bin" "$small"

# A run: every reply comes at a frame boundary after its report, so the run takes
# at least a frame an exchange. A second frame an exchange would be a fault; the
# margin up to it covers the program's start and a loaded machine missing frames.
start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-latency $frame_ms \
    --received "$work/received"
start=$(date +%s%N)
out=$("$updater" update --config "$small" "$work/small.bin" 2> /dev/null)
status=$?
end=$(date +%s%N)
stop_tavrin
check "run: exit" 0 $status
check "run: result" "Update complete, new version is FW 1.2" "$(tail -n1 <<< "$out")"
check "run: flash" "Simulated device: flash equals the image's sections (4096 bytes in 1 section)" "$summary"
exchanges=$(wc -l < "$work/received")
# The command line waits 2 s after the end reply: the device's own time.
ms=$(( (end - start) / 1000000 - 2000 ))
least=$((exchanges * frame_ms))
most=$((least * 3 / 2 + 1000))
echo "run: $exchanges exchanges at $frame_ms ms frames in $ms ms (at least $least, at most $most)"
check "run: $exchanges exchanges take their frames" yes "$( [ $ms -ge $least ] && [ $ms -le $most ] && echo yes || echo no)"

# Reports sent half a frame after the last reply: each reply comes at that frame's
# end, so within a frame of its report. (A latency counted from each report
# would answer a whole frame later, whatever the load.)
start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-latency $frame_ms
mapfile -t paced < <("$probe" "${nodes[0]}" paced 9 $((frame_ms / 2)))
check "paced: probe ran" 9 "${#paced[@]}"
stop_tavrin
echo "paced: replies after ${paced[*]} us"
middle=$(printf '%s\n' "${paced[@]:1}" | sort -n | sed -n 4p)
check "paced: the middle reply comes within its frame" yes "$( [ "${middle:-0}" -gt 0 ] && [ "$middle" -lt $((frame_ms * 1000)) ] && echo yes || echo no)"

# Connections one after another: each first reply comes a frame or more after the node was opened.
start_tavrin 1 --config "$small" --image "$work/small.bin" --sim-version 1.0 --sim-latency $frame_ms
mapfile -t firsts < <("$probe" "${nodes[0]}" connections 8)
check "connections: probe ran" 8 "${#firsts[@]}"
stop_tavrin
echo "connections: first replies after ${firsts[*]} us"
early=""
for us in "${firsts[@]}"; do [ "$us" -ge $((frame_ms * 1000)) ] || early+="$us "; done
check "connections: no first reply within a frame of the open" "" "$early"
finish
