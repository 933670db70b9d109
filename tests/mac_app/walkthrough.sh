#!/usr/bin/env bash
# The walk-through scripts/screenshots takes its pictures from, in both looks: a
# plain path, the device found and updated from FW 1.0 to FW 1.2, the pictures
# and their live regions written, and nothing left in the temporary folder.
#   walkthrough.sh WALKTHROUGH
set -uo pipefail
walkthrough=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # what, then a command that must succeed
    local what=$1; shift
    "$@" || { echo "!! $what"; fail=1; }
}
for look in mac linux; do
    mkdir "$work/tmp-$look"
    args=("$work/out-$look"); pictures=(window-running.png gauge.png dock-complete.png)
    [ $look = mac ] || { args=(--linux "$work/out-$look"); pictures=(window-complete.png); }
    TMPDIR="$work/tmp-$look" "$walkthrough" "${args[@]}" >"$work/$look.out" 2>&1
    rc=$?
    check "$look: the walk-through ended with $rc:
$(cat "$work/$look.out")" [ $rc -eq 0 ]
    for line in "Open $work/tmp-$look/Daxo/firmware-1.2.bin" "Device Version: FW 1.0" \
                "Update complete, new version is FW 1.2"; do
        check "$look: no line '$line'" grep -qxF "$line" "$work/$look.out"
    done
    check "$look: a line of a device not found" [ "$(grep -c "Can't find device" "$work/$look.out")" = 0 ]
    for picture in "${pictures[@]}"; do
        check "$look: no $picture" [ -s "$work/out-$look/$picture" ]
    done
    [ $look = mac ] && live=window-running.png.live || live=window-complete.png.live
    check "$look: $live does not name the time and the bar" \
        [ "$(grep -cE '^[0-9]+x[0-9]+\+[0-9]+\+[0-9]+$' "$work/out-$look/$live" 2>/dev/null)" = 2 ]
    check "$look: left behind in TMPDIR: $(ls -A "$work/tmp-$look")" [ -z "$(ls -A "$work/tmp-$look")" ]
done
[ $fail -eq 0 ] && echo "walk-through in both looks: FW 1.0 to FW 1.2, pictures written, nothing left behind"
exit $fail
