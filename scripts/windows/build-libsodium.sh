#!/usr/bin/env bash
# Builds a static libsodium for the mingw host from Debian's source package into
#   $daxo_cache_root/mingw-libsodium-<version>-r<recipe>
# Prints that prefix. Does nothing when the cache for the current version exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

build() {
    # The source ships no configure script; Debian's own build makes it the same way.
    daxo_logged "$work/autoreconf.log" autoreconf -fi &&
    daxo_logged "$work/configure.log" ./configure --host="$daxo_mingw_host" --prefix="$prefix" \
        --enable-static --disable-shared --disable-dependency-tracking \
        CFLAGS="$cflags" &&
    daxo_logged "$work/make.log" make -j"$(nproc)" -C src/libsodium &&
    daxo_logged "$work/make.log" make -C src/libsodium install &&
    daxo_logged "$work/make.log" make install-pkgconfigDATA
}

daxo_build_source_package libsodium build
