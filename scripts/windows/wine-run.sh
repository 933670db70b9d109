#!/usr/bin/env bash
# Runs a Windows executable under Wine: CTest's cross-compiling emulator.
# The prefix is throw-away: $DAXO_WINEPREFIX, else build/windows/wineprefix of
# this clone. A persistent wineserver keeps each start cheap (about 0.3 s).
#   wine-run.sh [--gui] PROGRAM [ARGS...]
# --gui: on the display and in the prefix that gui-display.sh started, when it
# has; otherwise (listing a test program's cases) as any other program.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
daxo_wine_prefix "${DAXO_WINEPREFIX:-$root/build/windows/wineprefix}"
export DISPLAY=
if [ "${1:-}" = "--gui" ]; then
    shift
    gui="${DAXO_GUI_STATE:-$root/build/windows/gui}"
    if [ -s "$gui/display" ]; then
        export WINEPREFIX="$gui/wineprefix" DISPLAY=":$(head -n1 "$gui/display")"
    fi
fi
mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -p60 </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.lock"

# Wine's background services may be started by this very process and would
# inherit its output: a pipe held open by them keeps the caller (CTest) waiting
# until they exit. The program writes into a file instead, shown when it ends.
out=$(mktemp "${TMPDIR:-/tmp}/daxo-wine.XXXXXX")
trap 'rm -f "$out"' EXIT
# Also where Wine's debug channels write for the programs the program starts:
# a test may read them there.
export DAXO_WINE_OUTPUT="$out"
rc=0
wine "$@" >"$out" 2>&1 || rc=$?
cat "$out"
exit $rc
