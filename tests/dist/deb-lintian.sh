#!/usr/bin/env bash
# Debian's package checker finds no error in the package; its other findings are shown.
#   deb-lintian.sh DEB
set -euo pipefail
deb=$1
rc=0
out=$(lintian --fail-on error --info "$1" 2>&1) || rc=$?
printf '%s\n' "$out"
if [ $rc -ne 0 ] || grep -q '^E: ' <<<"$out"; then
    echo "!! lintian found errors in $deb"
    exit 1
fi
echo "lintian: no errors ($(grep -c '^W: ' <<<"$out" || true) warnings)"
