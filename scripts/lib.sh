# Sourced by the scripts: the steps several of them take, written once.
# Expects to run from the clone's root (the build trees are relative to it).

daxo_jobs=$(nproc)

# Quiet unless it fails.
daxo_quietly() {
    local log rc=0
    log=$(mktemp)
    "$@" >"$log" 2>&1 || rc=$?
    [ $rc -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    return $rc
}

# Configures build/PRESET from CMakePresets.json; further arguments go to cmake
# (the values only known when the script runs). Then builds TARGETs, or all.
#   daxo_configure_build PRESET [-D...]... [-- TARGET...]
daxo_configure_build() {
    local preset=$1; shift
    local args=() targets=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
    [ $# -eq 0 ] || shift
    for target in "$@"; do targets+=(--target "$target"); done
    cmake --preset "$preset" "${args[@]}" >/dev/null || return 1
    cmake --build "build/$preset" -j "$daxo_jobs" "${targets[@]}"
}

# What a release is built in, so that the same source gives the same files, byte
# for byte, wherever and whenever it is built: every time stamp the last
# commit's (SOURCE_DATE_EPOCH, unless set), the C locale (the order of names),
# UTC (a zip keeps local times) and the umask 022 (the modes of files made).
daxo_release_env() {
    if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
        SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
            { echo "!! not a git clone: set SOURCE_DATE_EPOCH to the release's time" >&2; return 1; }
    fi
    export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
    umask 022
}

# Totals of the ctest logs counted so far.
daxo_passed=0
daxo_failed=0

# Adds the counts of a ctest log to the totals; fails if any test did not pass.
daxo_count_ctest_log() {
    local log=$1 total fails
    total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$log" | tail -n1)
    fails=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -n1)
    if [ -z "$total" ]; then
        echo "!! $log holds no ctest result"
        daxo_failed=$((daxo_failed + 1))
        return 1
    fi
    # No test of ours skips itself: one ctest lists as not run (a suite whose set-up
    # failed, say, with no display) has not passed.
    local skipped
    skipped=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" | grep -c '^[[:space:]]*[0-9]* - ' || true)
    if [ "$skipped" -gt 0 ]; then
        echo "!! $log: $skipped test(s) did not run"
        fails=$((fails + skipped))
    fi
    daxo_passed=$((daxo_passed + total - fails))
    daxo_failed=$((daxo_failed + fails))
    [ "$fails" -eq 0 ]
}

# Runs ctest in a build tree, keeping its log there as ctest.log, and adds its
# counts to the totals.
#   daxo_run_ctest DIR [ctest arguments...]
daxo_run_ctest() {
    local dir=$1; shift
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$daxo_jobs" "$@" 2>&1 | tee "$dir/ctest.log" || rc=1
    daxo_count_ctest_log "$dir/ctest.log" || rc=1
    return $rc
}

# Starts an Xvfb of SIZE (WxHxDEPTH) on a display it picks itself, writing its
# number into FILE, and exports DISPLAY for it; its process id is left in
# daxo_xvfb_pid. The server's output goes to LOG, shown should it not start.
# -displayfd: servers started in parallel on this machine never collide.
#   daxo_start_xvfb FILE SIZE LOG
daxo_start_xvfb() {
    local file=$1 size=$2 log=$3
    rm -f "$file"
    setsid Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$file" </dev/null >"$log" 2>&1 &
    daxo_xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$file" ] && break
        sleep 0.1
    done
    [ -s "$file" ] || { echo "Xvfb did not start:" >&2; cat "$log" >&2; return 1; }
    export DISPLAY=":$(head -n1 "$file")"
}

# The environment of a Wine prefix of ours: 64-bit, no debug output, and no Mono
# or Gecko installer dialogs when the prefix is made.
daxo_wine_prefix() {
    export WINEPREFIX="$1" WINEDEBUG=-all WINEARCH=win64
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

# Builds TARGETs in TREE, quiet unless it fails. A build that takes more than
# a moment says what it builds, then every 15 s how far it has come, so the
# first build's minutes are not silent.
#   daxo_build_saying TREE TARGET...
daxo_build_saying() {
    local tree=$1; shift
    local targets=() target log pid rc=0 waited=0
    for target in "$@"; do targets+=(--target "$target"); done
    log=$(mktemp)
    cmake --build "$tree" -j "$daxo_jobs" "${targets[@]}" >"$log" 2>&1 &
    pid=$!
    # In fifths of a second.
    while kill -0 "$pid" 2>/dev/null; do
        sleep 0.2
        waited=$((waited + 1))
        if [ $waited -eq 10 ]; then
            echo "== building $* in $tree (the first build takes minutes)" >&2
        elif [ $((waited % 75)) -eq 10 ]; then
            echo "   $(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n1) steps done" >&2
        fi
    done
    wait "$pid" || rc=$?
    [ $rc -eq 0 ] || cat "$log" >&2
    rm -f "$log"
    return $rc
}

# Whether picture OLD shows what picture NEW shows: the same size and pixels,
# leaving out the regions NEW.live names (WxH+X+Y, a line each: a run's time and
# bar, which differ from one run to the next). False when OLD is missing.
#   daxo_same_picture NEW OLD
daxo_same_picture() {
    local new=$1 old=$2 draw=() w h x y work rc=0
    [ -f "$old" ] || return 1
    # compare measures a smaller picture against the larger one's corner.
    [ "$(identify -format '%wx%h' "$new")" = "$(identify -format '%wx%h' "$old")" ] || return 1
    if [ -f "$new.live" ]; then
        while IFS='x+' read -r w h x y; do
            [ -n "$y" ] || continue
            draw+=(-draw "rectangle $x,$y $((x + w - 1)),$((y + h - 1))")
        done <"$new.live"
    fi
    work=$(mktemp -d)
    convert "$new" -fill black "${draw[@]}" "$work/new.png" &&
        convert "$old" -fill black "${draw[@]}" "$work/old.png" &&
        compare -metric AE "$work/new.png" "$work/old.png" null: 2>/dev/null || rc=1
    rm -rf "$work"
    return $rc
}
