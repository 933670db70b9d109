#!/usr/bin/env bash
# The display of the Windows programs under test: an Xvfb of their own and a
# Wine prefix whose desktop lives on it, kept apart from the prefix of the
# console tests (which run without a display). CTest runs `start` before the
# GUI tests and `stop` after them; wine-run.sh --gui then runs a program there.
#   gui-display.sh start|stop [STATE-DIR [DPI]]   (default: build/windows/gui, 96 DPI)
# DPI: the prefix's display setting (LogPixels), which its programs read when they start.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
. "$root/scripts/windows/common.sh"
state=${2:-$root/build/windows/gui}
dpi=${3:-96}
daxo_wine_prefix "$state/wineprefix"

stop() {
    wineserver -k >/dev/null 2>&1 || true
    if [ -f "$state/xvfb.pid" ]; then
        kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
        rm -f "$state/xvfb.pid"
    fi
    rm -f "$state/display"
}

case "${1:-}" in
start)
    mkdir -p "$state"
    stop
    # The display's number goes to display.new, which becomes display once the
    # prefix is ready on it.
    rc=0
    daxo_start_xvfb "$state/display.new" 1280x1024x24 "$state/xvfb.log" || rc=$?
    echo "$daxo_xvfb_pid" >"$state/xvfb.pid"
    [ $rc -eq 0 ] || exit 1
    # The prefix is made once; its desktop starts on this display and stays
    # with the server until `stop`.
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i </dev/null >"$state/wineboot.log" 2>&1 || { cat "$state/wineboot.log" >&2; exit 1; }
    fi
    daxo_wine_fonts "$WINEPREFIX"
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
        </dev/null >/dev/null 2>&1 || { echo "can't set the DPI to $dpi" >&2; exit 1; }
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
    mv "$state/display.new" "$state/display"
    echo "display $DISPLAY, prefix $WINEPREFIX, $dpi DPI"
    ;;
stop)
    stop
    ;;
*)
    echo "usage: gui-display.sh start|stop [STATE-DIR [DPI]]" >&2
    exit 2
    ;;
esac
