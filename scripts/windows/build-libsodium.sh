#!/usr/bin/env bash
# Builds a static libsodium for the mingw host from Debian's source package into
#   $daxo_cache_root/mingw-libsodium-<version>
# Prints that prefix. Does nothing when the cache for the current version exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

daxo_enable_deb_src >&2
version=$(daxo_src_version libsodium)
[ -n "$version" ] || { echo "!! no source version of libsodium" >&2; exit 1; }
prefix="$daxo_cache_root/mingw-libsodium-$version"
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"; exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/daxo-libsodium.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== building libsodium $version for $daxo_mingw_host" >&2
src=$(daxo_fetch_source libsodium "$version" "$work/src")
rm -rf "$prefix"
(
    cd "$src"
    # The source ships no configure script; Debian's own build makes it the same way.
    autoreconf -fi >"$work/autoreconf.log" 2>&1 ||
        { tail -n 30 "$work/autoreconf.log" >&2; exit 1; }
    ./configure --host="$daxo_mingw_host" --prefix="$prefix" \
        --enable-static --disable-shared --disable-dependency-tracking \
        CFLAGS="-O2" >"$work/configure.log" 2>&1 ||
        { tail -n 30 "$work/configure.log" >&2; exit 1; }
    make -j"$(nproc)" -C src/libsodium >"$work/make.log" 2>&1 ||
        { tail -n 30 "$work/make.log" >&2; exit 1; }
    make -C src/libsodium install >>"$work/make.log" 2>&1
    make install-pkgconfigDATA >>"$work/make.log" 2>&1
) || exit 1
touch "$prefix/.complete"
echo "$prefix"
