#!/usr/bin/env bash
# DaxoUpdaterWin under Wine, with a virtual Tavrin (firmware FW 1.0) standing in
# for the device and a demo image (FW 1.2) in C:\Daxo. Run by `scripts/run win`.
#   DISPLAY set:   the program on that display, for you to drive.
#   DISPLAY unset: a walk-through under Xvfb (Browse the demo image, Connect,
#                  Update, the message box answered) that prints the status log
#                  and writes a screenshot of the dialog, build/DaxoUpdaterWin.png,
#                  or FILE with --screenshot FILE (and FILE.live, the box of the
#                  run's time in it, WxH+X+Y).
#   --program EXE: that DaxoUpdaterWin.exe (e.g. the one of the release zip)
#                  instead of the one of build/windows.
#   --dpi N:       the display at N DPI (Windows' scale N/96, 144 for 150 %), in a
#                  prefix of its own; 96 by default.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. scripts/deps.sh
. scripts/lib.sh
. scripts/windows/common.sh
daxo_install_deps imagemagick

shot="$root/build/DaxoUpdaterWin.png"
program=""
dpi=96
while [ $# -ge 2 ]; do
    case $1 in
        # File names are the user's, from where the user stands.
        --screenshot) shot=$(cd "$here" && realpath -m "$2") ;;
        --program) program=$(cd "$here" && realpath "$2") ;;
        --dpi) dpi=$2 ;;
        *) break ;;
    esac
    shift 2
done
case $dpi in
    ''|*[!0-9]*) echo "--dpi takes a number of 96 or more, not '$dpi'" >&2; exit 2 ;;
esac
[ "$dpi" -ge 96 ] || { echo "--dpi takes a number of 96 or more, not '$dpi'" >&2; exit 2; }

targets=(daxo_win_walkthrough)
[ -n "$program" ] || targets+=(DaxoUpdaterWin)
log=$(mktemp)
if ! scripts/windows/test.sh --build-only "${targets[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
rm -f "$log"
[ -n "$program" ] || program="$root/build/windows/app/win/DaxoUpdaterWin.exe"
walkthrough="$root/build/windows/tests/win/gui/daxo_win_walkthrough.exe"

state="$root/build/windows/run"
[ "$dpi" = 96 ] || state="$root/build/windows/run-${dpi}dpi"
mkdir -p "$state"
daxo_wine_prefix "$state/wineprefix"
# Wine's own desktop window: the dialog gets its caption and frame on any X
# server, a window manager or none. 800 x 450 at 96 DPI, as large at any other.
desktop="$((800 * dpi / 96))x$((450 * dpi / 96))"

xvfb=""
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT

user_display=${DISPLAY:-}
if [ -z "$user_display" ]; then
    rc=0
    daxo_start_xvfb "$state/display" "${desktop}x24" "$state/xvfb.log" || rc=$?
    xvfb=$daxo_xvfb_pid
    [ $rc -eq 0 ] || exit 1
fi

wine_quietly() { wine "$@" </dev/null >/dev/null 2>&1; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== making the Wine prefix $WINEPREFIX (once)"
    wine_quietly wineboot -i || true
    wine_quietly reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f
    wine_quietly reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop" /f
    wine_quietly reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f
    wineserver -k >/dev/null 2>&1 || true
fi
daxo_wine_fonts "$WINEPREFIX"

images='C:\Daxo'
dos() { printf 'Z:%s' "${1//\//\\}"; }

if [ -n "$user_display" ]; then
    wine "$(dos "$walkthrough")" --write-image "$images" </dev/null >/dev/null 2>&1
    echo "== DaxoUpdaterWin with a virtual Tavrin; the demo image is $images\\firmware-1.2.bin"
    DAXO_VIRTUAL_TAVRIN="--sim-version 1.0" wine "$(dos "$program")" </dev/null >/dev/null 2>&1
    exit 0
fi

echo "== walk-through: Browse $images\\firmware-1.2.bin, Connect, Update"
walk="$state/walk.log"
rm -f "$walk"
rc=0
wine "$(dos "$walkthrough")" "$(dos "$program")" "$images" "$(dos "$walk")" </dev/null >/dev/null 2>&1 || rc=$?
[ -f "$walk" ] || { echo "!! the walk-through wrote nothing" >&2; exit 1; }
if [ $rc -ne 0 ]; then
    tr -d '\r' <"$walk" >&2
    exit 1
fi
# The walk-through writes Windows line ends.
tr -d '\r' <"$walk" | sed '$d'
read -r x y width height time < <(tail -n1 "$walk" | tr -d '\r')
# Give the dialog a moment to repaint after its message box went.
sleep 1
mkdir -p "$(dirname "$shot")"
import -display "$DISPLAY" -window root -crop "${width}x${height}+${x}+${y}" +repage "$shot"
# Where the picture shows the run's time, which differs from one run to the next.
echo "$time" >"$shot.live"
echo "== screenshot: $shot"
