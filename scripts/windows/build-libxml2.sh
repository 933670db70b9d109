#!/usr/bin/env bash
# Builds a static libxml2 for the mingw host from Debian's source package, with
# only what the configuration reader needs (memory parser, tree, XPath), into
#   $daxo_cache_root/mingw-libxml2-<version>
# Prints that prefix. Does nothing when the cache for the current version exists.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

daxo_enable_deb_src >&2
version=$(daxo_src_version libxml2)
[ -n "$version" ] || { echo "!! no source version of libxml2" >&2; exit 1; }
prefix="$daxo_cache_root/mingw-libxml2-$version"
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"; exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/daxo-libxml2.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "== building libxml2 $version for $daxo_mingw_host" >&2
src=$(daxo_fetch_source libxml2 "$version" "$work/src")
rm -rf "$prefix"
(
    cd "$src"
    # Debian's patches touch Makefile.am (tests and html install only); keep the
    # shipped generated files so make does not ask for automake.
    find . \( -name Makefile.am -o -name configure.ac -o -name '*.m4' \) \
        -exec touch -d '2000-01-01' {} +
    ./configure --host="$daxo_mingw_host" --prefix="$prefix" \
        --enable-static --disable-shared \
        --with-minimum --with-tree --with-xpath \
        --without-python --without-http --without-ftp --without-threads \
        --without-iconv --without-icu --without-zlib --without-lzma \
        --without-modules --without-debug --without-catalog \
        CFLAGS="-O2" >"$work/configure.log" 2>&1 ||
        { tail -n 30 "$work/configure.log" >&2; exit 1; }
    make -j"$(nproc)" libxml2.la >"$work/make.log" 2>&1 ||
        { tail -n 30 "$work/make.log" >&2; exit 1; }
    make install-libLTLIBRARIES install-pkgconfigDATA >>"$work/make.log" 2>&1
    make -C include install >>"$work/make.log" 2>&1
) || exit 1
touch "$prefix/.complete"
echo "$prefix"
