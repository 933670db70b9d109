#!/usr/bin/env bash
# The zip's program as a Windows user meets it: unpacked into a folder of its
# own, started there under Wine with a virtual Tavrin, and walked through Browse,
# Connect and Update (scripts/run win's walk-through). It needs nothing beside it
# and leaves nothing there.
#   win-walkthrough.sh ZIP OUT-DIR
set -euo pipefail
zip=$(realpath "$1") out=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$out" && mkdir -p "$out/DaxoUpdaterWin"
(cd "$out/DaxoUpdaterWin" && cmake -E tar xf "$zip" DaxoUpdaterWin.exe)
[ "$(ls -A "$out/DaxoUpdaterWin")" = DaxoUpdaterWin.exe ] || { echo "!! the folder holds more than the program"; exit 1; }

rc=0
env -u DISPLAY "$root/scripts/windows/run.sh" --program "$out/DaxoUpdaterWin/DaxoUpdaterWin.exe" \
    --screenshot "$out/DaxoUpdaterWin.png" >"$out/walk.log" 2>&1 || rc=$?
cat "$out/walk.log"
[ $rc -eq 0 ] || { echo "!! the walk-through failed ($rc)"; exit 1; }

fail=0
# The run as the user sees it: the image verified, the device's version, the end.
for line in "Bin verify passed" "Current Device Version: FW 1.0" "Update complete, new version is FW 1.2" \
    '(message box "Tavrin Updater v1.0.0.7": Update complete, new version is FW 1.2)'; do
    grep -qxF "$line" "$out/walk.log" || { echo "!! the walk-through did not show: $line"; fail=1; }
done
left=$(ls -A "$out/DaxoUpdaterWin")
[ "$left" = DaxoUpdaterWin.exe ] || { echo "!! the program left files beside it: $left"; fail=1; }
[ -s "$out/DaxoUpdaterWin.png" ] || { echo "!! no screenshot"; fail=1; }
exit $fail
