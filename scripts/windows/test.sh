#!/usr/bin/env bash
# The Windows stage: installs what is missing, builds the mingw dependencies
# (cached outside the clone), cross-builds every Windows target into
# build/windows and runs its tests under Wine. Exits non-zero on any failure.
#   scripts/windows/test.sh [extra ctest arguments]
#   scripts/windows/test.sh --build-only [TARGET...]   (only these targets when named;
#                                      ctest --test-dir build/windows runs the tests later)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. scripts/deps.sh
daxo_install_deps
. scripts/lib.sh

deps=(
    "$(scripts/windows/build-libxml2.sh)"
    "$(scripts/windows/build-libsodium.sh)"
    "$(scripts/windows/build-googletest.sh)"
    "$(scripts/windows/build-benchmark.sh)"
)
dep_list=$(IFS=';'; echo "${deps[*]}")

build=build/windows
echo "== windows build (mingw-w64, tests under wine)"
if [ "${1:-}" = "--build-only" ]; then
    shift
    daxo_configure_build windows -DDAXO_MINGW_DEPS="$dep_list" -- "$@"
    exit 0
fi
daxo_configure_build windows -DDAXO_MINGW_DEPS="$dep_list"

# The emulator makes the prefix and keeps a wineserver while tests run; make
# the prefix before the parallel tests start, and stop Wine when done.
export DAXO_WINEPREFIX="$root/$build/wineprefix"
# The GUI tests' display and prefix are a CTest fixture; stop them too should
# CTest be interrupted before its cleanup.
trap 'WINEPREFIX="$DAXO_WINEPREFIX" wineserver -k >/dev/null 2>&1 || true
      scripts/windows/gui-display.sh stop "$root/$build/gui" >/dev/null 2>&1 || true' EXIT
scripts/windows/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
ctest --test-dir "$build" --output-on-failure -j "$daxo_jobs" "$@" 2>&1 | tee "$build/ctest.log"
