# Sourced by vm-run: Debian's own kernel for the test guest, unpacked once into a
# cache outside the clone (re-runs and other clones share it).
#   daxo_kernel_dir   prints the cached tree: boot/vmlinuz-*, lib/modules/<version>
daxo_kernel_cache=${DAXO_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/daxo/kernel}

# The image package that linux-image-amd64 names today, or nothing when apt's
# lists do not know it.
daxo_kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1
}

# Downloads and unpacks `package` into the cache. The tree is made under a
# temporary name and renamed when complete, so a run that dies half-way leaves
# nothing that looks usable.
daxo_kernel_fetch() {
    local package=$1 dest=$2 tmp try
    tmp=$(mktemp -d "$daxo_kernel_cache/.fetch.XXXXXX") || return 1
    for try in 1 2 3; do
        rm -f "$tmp"/*.deb
        if (cd "$tmp" && apt-get download -q "$package" >/dev/null 2>&1) &&
                dpkg-deb --info "$tmp"/*.deb >/dev/null 2>&1; then
            break
        fi
        if [ "$try" = 2 ]; then
            # Lists too old for the archive: refresh them once.
            local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
            $sudo apt-get update -qq >/dev/null 2>&1 || true
        fi
        [ "$try" = 3 ] && { echo "vm-run: could not download $package" >&2; rm -rf "$tmp"; return 1; }
        sleep "$try"
    done
    mkdir "$tmp/tree"
    dpkg-deb -x "$tmp"/*.deb "$tmp/tree" || { rm -rf "$tmp"; return 1; }
    local version
    version=$(ls "$tmp/tree/lib/modules" | head -n1)
    if [ -z "$version" ] || ! ls "$tmp/tree/boot/vmlinuz-$version" >/dev/null 2>&1; then
        echo "vm-run: $package holds no kernel" >&2; rm -rf "$tmp"; return 1
    fi
    depmod -b "$tmp/tree" "$version" || { rm -rf "$tmp"; return 1; }
    daxo_kernel_unpack "$tmp/tree/boot/vmlinuz-$version" "$tmp/tree/boot/vmlinux-$version"
    rm -f "$tmp"/*.deb
    rm -rf "$dest"
    mv "$tmp/tree" "$dest" && rmdir "$tmp"
}

# The kernel proper, out of its self-extracting bzImage: under TCG the guest
# spends some 20 s unpacking an xz-packed kernel; QEMU boots the ELF directly.
# Nothing is made when the packing is not recognised (the bzImage still boots).
daxo_kernel_unpack() {
    local image=$1 elf=$2 magic pattern tool offset
    for magic in xz zstd gzip; do
        case $magic in
            xz) pattern=$'\xfd7zXZ\x00'; tool=(xz -dc --single-stream) ;;
            zstd) pattern=$'\x28\xb5\x2f\xfd'; tool=(zstd -qdc) ;;
            gzip) pattern=$'\x1f\x8b\x08\x00'; tool=(gzip -dc) ;;
        esac
        for offset in $(LC_ALL=C grep -abo "$pattern" "$image" 2>/dev/null | cut -d: -f1 | head -n 4); do
            tail -c +$((offset + 1)) "$image" | "${tool[@]}" > "$elf.part" 2>/dev/null
            if [ "$(head -c 4 "$elf.part" 2>/dev/null)" = $'\x7fELF' ]; then
                mv "$elf.part" "$elf"
                return 0
            fi
        done
    done
    rm -f "$elf.part"
    return 0
}

daxo_kernel_dir() {
    mkdir -p "$daxo_kernel_cache" || return 1
    local package dest
    # A kernel once cached is kept (apt-cache alone takes seconds on a busy
    # machine): DAXO_KERNEL_PACKAGE or an emptied cache takes another.
    package=${DAXO_KERNEL_PACKAGE:-}
    if [ -z "$package" ]; then
        dest=$(ls -d "$daxo_kernel_cache"/linux-image-*/lib/modules 2>/dev/null | sort -V | tail -n1)
        dest=${dest%/lib/modules}
        [ -n "$dest" ] || package=$(daxo_kernel_package)
        if [ -z "$dest" ] && [ -z "$package" ]; then
            local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
            $sudo apt-get update -qq >/dev/null 2>&1 || true
            package=$(daxo_kernel_package)
        fi
    fi
    if [ -n "$package" ]; then
        dest=$daxo_kernel_cache/$package
        if [ ! -d "$dest/lib/modules" ]; then
            # One download at a time, when several tests start at once.
            exec 8>"$daxo_kernel_cache/.lock"
            flock 8
            [ -d "$dest/lib/modules" ] || daxo_kernel_fetch "$package" "$dest" || { exec 8>&-; return 1; }
            exec 8>&-
        fi
    fi
    [ -n "$dest" ] && [ -d "$dest/lib/modules" ] || { echo "vm-run: no kernel to boot" >&2; return 1; }
    echo "$dest"
}
