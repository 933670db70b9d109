#!/usr/bin/env bash
# The release files are the same, byte for byte, when built again: a second
# scripts/dist, in a clone of the same source at another path (another length
# too), later, with another umask, locale and time zone and without a compiler
# cache that could hand back the first build's objects, must write the files of
# DIST-DIR exactly (same-files.sh: diffoscope shows any difference, into REPORT).
# The clone is of the last commit with the working tree's changes applied: the
# source the first build had. The signing settings are left out: the check is of
# what is built; a signature is the maker's to add.
#   reproducible.sh SOURCE DIST-DIR REPORT
set -euo pipefail
source=$1 first=$(realpath "$2") report=$3
started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/daxo-again.XXXXXX")
trap 'rm -rf "$work"' EXIT
clone="$work/a/longer/path/to/the/source"
mkdir -p "$(dirname "$clone")"
git clone -q --no-hardlinks "$source" "$clone"
git -C "$source" diff --binary HEAD >"$work/changes"
[ ! -s "$work/changes" ] || git -C "$clone" apply --whitespace=nowarn "$work/changes"

(
    cd "$clone"
    umask 077
    unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CMAKE_OBJC_COMPILER_LAUNCHER \
        CMAKE_OBJCXX_COMPILER_LAUNCHER SOURCE_DATE_EPOCH LC_ALL DAXO_AUTHENTICODE_CERT DAXO_AUTHENTICODE_KEY \
        DAXO_MINISIGN_KEY DAXO_APT_KEY
    export LANG=POSIX TZ=Pacific/Chatham
    scripts/dist >"$work/dist.log" 2>&1
) || { cat "$work/dist.log"; echo "!! the second scripts/dist failed"; exit 1; }
second="$clone/build/dist"
echo "second build: $((SECONDS - started)) s"

"$(dirname "$0")/same-files.sh" "$first" "$second" "$report"
