#!/usr/bin/env bash
# Two folders of release files hold the same files, byte for byte; where they
# differ, diffoscope shows how (its whole report into REPORT).
#   same-files.sh FIRST SECOND REPORT
set -uo pipefail
first=$1 second=$2 report=$3
fail=0
list() { (cd "$1" && find . -type f | LC_ALL=C sort); }
if [ "$(list "$first")" != "$(list "$second")" ]; then
    diff <(list "$first") <(list "$second") | sed 's/^/    /'
    echo "!! the two builds wrote other files"
    fail=1
fi
: >"$report"
while read -r f; do
    [ -f "$second/$f" ] || continue
    if cmp -s "$first/$f" "$second/$f"; then
        echo "ok: ${f#./} the same"
    else
        echo "!! ${f#./} differs between the builds:"
        diffoscope --text - "$first/$f" "$second/$f" >>"$report" 2>&1 || true
        fail=1
    fi
done < <(list "$first")
if [ $fail -ne 0 ] && [ -s "$report" ]; then
    head -n 400 "$report"
    echo "(diffoscope's whole report: $report)"
fi
exit $fail
