#!/usr/bin/env bash
# In a guest of scripts/kernel/vm-run: DEVICES uhid Tavrins (default 32) at 1 ms
# frames through the kernel, each given the shipped-size image by one run of
# `update --all` and one of `update --station --count DEVICES`, against one
# device's update by each. Every figure is one run, printed, not checked: the
# whole command's time, the updater's processor time and its peak memory
# (resident), and from these the time against one device's and the memory each
# device adds. The virtual Tavrins are plugged in before the command starts.
#   DAXO_BUILD=build/native DAXO_SOURCE=. scripts/kernel/vm-run [--cpus N] bench/kernel/scale.sh [DEVICES]
. "$DAXO_SOURCE/tests/kernel/lib.sh"
devices=${1:-32}
make_image "$work/fw.bin"
equal="Simulated device: flash equals the image's sections (131072 bytes in 1 section)"

# Runs the updater on COUNT fresh devices: wall s, user s, system s, peak KiB into `figures`.
measure() {  # LABEL COUNT ARGS...
    local label=$1 count=$2; shift 2
    start_tavrin "$count" --image "$work/fw.bin" --sim-version 1.0 --sim-latency 1
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$updater" update "$@" "$work/fw.bin" > "$work/out" 2> "$work/err"
    local status=$?
    stop_tavrin
    check "$label: exit" 0 $status
    check "$label: every flash holds the image" "$count" "$(grep -c "$equal" <<< "$summary")"
    read -r wall user system kib < "$work/time"
    figures="$wall $user $system $kib"
    printf '%-28s %3d device(s)  %7.2f s  processor %6.2f s  peak %7d KiB\n' "$label" "$count" "$wall" \
        "$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" "$kib"
}

# One mode: one device, then all of them; the ratio of the times and the memory per device beyond the first.
mode() {  # LABEL ARGS-FOR-ONE ARGS-FOR-ALL
    local label=$1 one=($2) all=($3)
    measure "$label, one" 1 "${one[@]}"
    read -r w1 u1 s1 k1 <<< "$figures"
    measure "$label, all" "$devices" "${all[@]}"
    read -r wn un sn kn <<< "$figures"
    awk -v l="$label" -v n="$devices" -v w1="$w1" -v wn="$wn" -v k1="$k1" -v kn="$kn" \
        -v c1="$(awk -v u="$u1" -v s="$s1" 'BEGIN { print u + s }')" \
        -v cn="$(awk -v u="$un" -v s="$sn" 'BEGIN { print u + s }')" 'BEGIN {
        printf "%s: %d devices in %.2f times one device'"'"'s time (goal 1.1); %.0f KiB more memory per device; processor %.3f s per device (one device: %.3f s)\n",
            l, n, wn / w1, (kn - k1) / (n - 1), cn / n, c1 }'
}

mode "update --all" "" "--all"
mode "update --station" "--station --count 1" "--station --count $devices"
finish
