# Sourced by the package tests that run in a kernel-rig guest: the checks'
# reporting and the guard that keeps them off the machine's own root. The
# sourcing script sets fail=0 and its own ok().

bad() { echo "!! $*"; fail=1; }
expect() {  # what got want
    if [ "$2" == "$3" ]; then ok "$1"; else printf '!! %s:\n%s\n-- expected:\n%s\n' "$1" "$2" "$3"; fail=1; fi
}

# Never the machine's own root: an overlay or tmpfs root, or a chroot; as root,
# with uhid to make Tavrins. Exits 2 otherwise.
guest_root_only() {
    local fstype
    fstype=$(stat -f -c %T /)
    if [ "$fstype" != overlayfs ] && [ "$fstype" != tmpfs ] &&
        [ "$(stat -c %d:%i /)" == "$(stat -c %d:%i /proc/1/root/. 2>/dev/null)" ]; then
        echo "!! / is $fstype and not a chroot: refusing to install packages into it"
        exit 2
    fi
    [ "$(id -u)" -eq 0 ] || { echo "!! not root"; exit 2; }
    [ -e /dev/uhid ] || { echo "!! no /dev/uhid"; exit 2; }
}
