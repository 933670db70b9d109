#!/usr/bin/env bash
# Builds Google Benchmark for the mingw host from Debian's source package, into
#   $daxo_cache_root/mingw-benchmark-<version>
# Prints that prefix. Does nothing when the cache for the current version exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

daxo_enable_deb_src >&2
version=$(daxo_src_version benchmark)
[ -n "$version" ] || { echo "!! no source version of benchmark" >&2; exit 1; }
prefix="$daxo_cache_root/mingw-benchmark-$version"
if [ ! -f "$prefix/.complete" ]; then
    echo "== building benchmark $version for $daxo_mingw_host" >&2
    work=$(mktemp -d "${TMPDIR:-/tmp}/daxo-benchmark.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    src=$(daxo_fetch_source benchmark "$version" "$work/src")
    mkdir -p "$daxo_cache_root"
    daxo_cmake_install "$src" "$prefix" "$daxo_cache_root/benchmark.log" \
        -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
        -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_LTO=OFF \
        -DBENCHMARK_INSTALL_DOCS=OFF -DGIT_VERSION="${version%%-*}"
fi
echo "$prefix"
