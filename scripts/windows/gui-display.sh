#!/usr/bin/env bash
# The display of the Windows programs under test: an Xvfb of their own and a
# Wine prefix whose desktop lives on it, kept apart from the prefix of the
# console tests (which run without a display). CTest runs `start` before the
# GUI tests and `stop` after them; wine-run.sh --gui then runs a program there.
#   gui-display.sh start|stop [STATE-DIR [DPI]]   (default: build/windows/gui, 96 DPI)
# DPI: the prefix's display setting (LogPixels), which its programs read when they start.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/windows/common.sh"
state=${2:-$root/build/windows/gui}
dpi=${3:-96}
export WINEPREFIX="$state/wineprefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="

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
    # -displayfd: the server picks a free display and writes its number, so
    # servers started in parallel on this machine never collide.
    rm -f "$state/display.new"
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
        3>"$state/display.new" </dev/null >"$state/xvfb.log" 2>&1 &
    echo $! >"$state/xvfb.pid"
    for _ in $(seq 100); do
        [ -s "$state/display.new" ] && break
        sleep 0.1
    done
    [ -s "$state/display.new" ] || { echo "Xvfb did not start:" >&2; cat "$state/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$state/display.new")"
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
