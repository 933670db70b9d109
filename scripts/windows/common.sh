# Sourced by the Windows scripts: where the mingw builds of our dependencies are
# cached (outside the clone, so a fresh clone or `git clean` keeps them), and
# how Debian source packages are fetched.
daxo_cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/daxo"
daxo_mingw_host=x86_64-w64-mingw32
# 2: the build folder's path mapped out of the objects, Debian's copyright file kept.
daxo_recipe=2
daxo_sudo=""
[ "$(id -u)" -eq 0 ] || daxo_sudo="sudo"

# apt-get source needs a deb-src entry for the archive the machine already uses.
# Adds one file mirroring the deb822 entries of debian.sources with Types: deb-src;
# writes it only when it is missing or differs.
daxo_enable_deb_src() {
    local src=/etc/apt/sources.list.d/debian.sources
    local dst=/etc/apt/sources.list.d/daxo-deb-src.sources
    [ -f "$src" ] || { echo "!! $src not found: cannot add deb-src" >&2; return 1; }
    local want
    want=$(sed 's/^Types:.*/Types: deb-src/' "$src")
    if [ ! -f "$dst" ] || [ "$(cat "$dst")" != "$want" ]; then
        echo "== adding deb-src entries ($dst)"
        printf '%s\n' "$want" | $daxo_sudo tee "$dst" >/dev/null
        $daxo_sudo apt-get update -qq
    elif ! apt-cache showsrc libxml2 >/dev/null 2>&1; then
        $daxo_sudo apt-get update -qq
    fi
}

# The version of a source package that `apt-get source` would fetch.
daxo_src_version() {
    apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1
}

# Unpacks source package $1 (version $2) into a fresh directory $3 and prints the
# path of the unpacked tree.
daxo_fetch_source() {
    local pkg=$1 version=$2 work=$3
    rm -rf "$work" && mkdir -p "$work"
    (cd "$work" && apt-get source -qq "$pkg=$version" >/dev/null 2>&1) || {
        echo "!! apt-get source $pkg=$version failed" >&2; return 1; }
    find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# Runs a build step with its output appended to $1; when it fails, shows the
# log's end and fails.
daxo_logged() {
    local log=$1; shift
    "$@" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
}

# Builds source package $1 for the mingw host into
#   $daxo_cache_root/mingw-$1-<version>-r<recipe>
# and prints that prefix; does nothing when the cache for the current version
# exists. The recipe's number changes with how we build them, so that a cache
# made otherwise is never taken. Function $2 builds and installs it, run in the unpacked tree with
# $prefix set, $work a scratch folder for its logs and $cflags the compiler's
# flags. The package's Debian copyright file goes with it into
# share/doc/$1/copyright: the programs that link it carry its notice.
daxo_build_source_package() {
    local pkg=$1 build=$2 version prefix work src cflags rc=0
    daxo_enable_deb_src >&2
    version=$(daxo_src_version "$pkg")
    [ -n "$version" ] || { echo "!! no source version of $pkg" >&2; return 1; }
    prefix="$daxo_cache_root/mingw-$pkg-$version-r$daxo_recipe"
    # One build at a time: stages and clones building at once share the cache.
    mkdir -p "$daxo_cache_root"
    exec 8>"$prefix.lock"
    flock 8
    if [ ! -f "$prefix/.complete" ]; then
        work=$(mktemp -d "${TMPDIR:-/tmp}/daxo-$pkg.XXXXXX")
        echo "== building $pkg $version for $daxo_mingw_host" >&2
        src=$(daxo_fetch_source "$pkg" "$version" "$work/src") || rc=1
        if [ $rc -eq 0 ]; then
            rm -rf "$prefix"
            # The scratch folder's name stays out of the objects (assertions'
            # __FILE__), so that every build of the programs is the same.
            cflags="-O2 -ffile-prefix-map=$src=."
            (cd "$src" && "$build") || rc=1
            [ $rc -ne 0 ] || install -D -m 644 "$src/debian/copyright" "$prefix/share/doc/$pkg/copyright" || rc=1
        fi
        rm -rf "$work"
        [ $rc -eq 0 ] || return 1
        touch "$prefix/.complete"
    fi
    echo "$prefix"
}

# Configures the CMake project in $1 for the mingw host, builds it and installs
# it into $2; further arguments go to the configure step. Logs go to $3.
daxo_cmake_install() {
    local src=$1 prefix=$2 log=$3; shift 3
    local toolchain
    toolchain="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/cmake/toolchain-mingw64.cmake"
    local build
    build=$(mktemp -d "${TMPDIR:-/tmp}/daxo-cmake.XXXXXX")
    rm -rf "$prefix"
    if cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
            -DCMAKE_CROSSCOMPILING_EMULATOR= -DBUILD_SHARED_LIBS=OFF "$@" >"$log" 2>&1 &&
        cmake --build "$build" -j"$(nproc)" >>"$log" 2>&1 &&
        cmake --install "$build" >>"$log" 2>&1; then
        rm -rf "$build"
        touch "$prefix/.complete"
    else
        tail -n 30 "$log" >&2
        rm -rf "$build"
        return 1
    fi
}

# Debian ships Wine's own fonts apart (fonts-wine, in scripts/deps.sh) in a
# folder this Wine does not search. Links to them in the prefix's Fonts folder
# let it find them: Marlett draws the caption's buttons (without it the close
# box shows an "r") and the dialogs get Wine's Tahoma, as Windows shows them.
daxo_wine_fonts() {
    local fonts="$1/drive_c/windows/Fonts" font
    mkdir -p "$fonts"
    for font in /usr/share/wine/fonts/*; do
        [ -e "$fonts/${font##*/}" ] || ln -s "$font" "$fonts/"
    done
}
