#!/usr/bin/env bash
# scripts/run as a user meets it, started from a folder of the user's own, not
# the clone: on what looks like a fresh machine (every package missing, apt-get
# recorded, not run) the demo asks for the command line's packages alone, keeps
# its files in the folder it names, and the README's commands after it work as
# written from there; the user's file names are taken from where the user stands.
#   run-script.sh SOURCE
set -uo pipefail
source=$(realpath "$1")
fail=0
check() {  # what, then a command that must succeed
    local what=$1; shift
    "$@" || { echo "!! $what"; fail=1; }
}

here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
# Stand-ins on PATH: nothing is installed, and apt-get only writes down what it is asked.
mkdir "$here/.bin"
printf '#!/bin/sh\nexit 1\n' >"$here/.bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt-get.args"\n' "$here" >"$here/.bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$here/.bin/sudo"
chmod +x "$here/.bin/"*
cd "$here"

PATH="$here/.bin:$PATH" "$source/scripts/run" >demo.out 2>&1
rc=$?
check "the demo ended with $rc:
$(cat demo.out)" [ $rc -eq 0 ]
check "the demo does not name its folder $here/daxo-demo" grep -qF "$here/daxo-demo" demo.out
check "the demo did not update the virtual Tavrin" grep -qx "Update complete, new version is FW 1.2" demo.out
for file in raw.bin firmware.bin; do
    check "the demo left no daxo-demo/$file" [ -s "daxo-demo/$file" ]
done
# The command line's packages were asked for; nothing the tests alone need.
asked=$(sed -n 's/^install //p' apt-get.args 2>/dev/null | tr ' ' '\n' | grep -v '^-')
check "apt-get was not asked for the command line's packages: $asked" grep -qx libhidapi-dev <<<"$asked"
heavy=$(grep -E 'wine|qemu|mingw|gnustep|gobjc|clang|gtest|benchmark|xvfb|lintian' <<<"$asked")
check "the command line asked for what the tests alone need: $(echo $heavy)" [ -z "$heavy" ]

# The README's commands after the demo, each as written but for where the clone
# is; the one for a real Tavrin left out (there is none here).
commands=$(awk '/^    scripts\/run +# the demo/ {on = 1; next} on && !/^    / {exit} on' "$source/README.md" |
           grep -vF 'a real Tavrin' | sed -e 's/^ *//' -e 's/ *#.*$//' | grep -v '^$')
check "the README does not go into the demo's folder after the demo" [ "$(head -n1 <<<"$commands")" = "cd daxo-demo" ]
while IFS= read -r line; do
    eval "${line/#..\/scripts\/run/$source/scripts/run}" >"$here/command.out" 2>&1 </dev/null
    rc=$?
    check "'$line' in $PWD ended with $rc:
$(cat "$here/command.out")" [ $rc -eq 0 ]
done <<<"$commands"

# A log the user names is written where the user stands, not into the clone.
log=run-script-$$.log
trap 'rm -rf "$here" "$source/$log"' EXIT
cd "$here/daxo-demo"
out=$("$source/scripts/run" update --simulate --log "$log" firmware.bin 2>&1)
check "update --log $log failed:
$out" [ $? -eq 0 ]
check "$log is not in the user's folder" grep -q "Update complete" "$log"
check "$log went into the clone" [ ! -e "$source/$log" ]
[ $fail -eq 0 ] && echo "scripts/run from $here: the demo, the README's commands after it, --log"
exit $fail
