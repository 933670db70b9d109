#!/usr/bin/env bash
# Builds a static libxml2 for the mingw host from Debian's source package, with
# only what the configuration reader needs (memory parser, tree, XPath), into
#   $daxo_cache_root/mingw-libxml2-<version>-r<recipe>
# Prints that prefix. Does nothing when the cache for the current version exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

build() {
    # Debian's patches touch Makefile.am (tests and html install only); keep the
    # shipped generated files so make does not ask for automake.
    find . \( -name Makefile.am -o -name configure.ac -o -name '*.m4' \) \
        -exec touch -d '2000-01-01' {} + &&
    daxo_logged "$work/configure.log" ./configure --host="$daxo_mingw_host" --prefix="$prefix" \
        --enable-static --disable-shared \
        --with-minimum --with-tree --with-xpath \
        --without-python --without-http --without-ftp --without-threads \
        --without-iconv --without-icu --without-zlib --without-lzma \
        --without-modules --without-debug --without-catalog \
        CFLAGS="$cflags" &&
    daxo_logged "$work/make.log" make -j"$(nproc)" libxml2.la &&
    daxo_logged "$work/make.log" make install-libLTLIBRARIES install-pkgconfigDATA &&
    daxo_logged "$work/make.log" make -C include install
}

daxo_build_source_package libxml2 build
