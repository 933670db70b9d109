#!/usr/bin/env bash
# Builds GoogleTest and GoogleMock for the mingw host from the sources that
# Debian's googletest package installs in /usr/src/googletest, into
#   $daxo_cache_root/mingw-googletest-<version>
# Prints that prefix. Does nothing when the cache for the installed version exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

version=$(dpkg-query -W -f='${Version}' googletest)
prefix="$daxo_cache_root/mingw-googletest-$version"
if [ ! -f "$prefix/.complete" ]; then
    echo "== building googletest $version for $daxo_mingw_host" >&2
    mkdir -p "$daxo_cache_root"
    daxo_cmake_install /usr/src/googletest "$prefix" "$daxo_cache_root/googletest.log" \
        -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
fi
echo "$prefix"
