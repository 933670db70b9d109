#!/usr/bin/env bash
# Runs SCRIPT as root in a root that vanishes with it: an overlay over this
# machine's root (tmpfs for the changes) in a mount and process namespace of
# its own, with /proc, /sys and /dev, and /tmp and /run empty. dpkg -i works
# there and leaves the machine untouched. The working directory carries over.
#   overlay-root.sh SCRIPT [ARGS...]
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "overlay-root.sh: needs root" >&2; exit 2; }
exec unshare --mount --pid --fork --propagation private bash -c '
set -euo pipefail
base=$(mktemp -d)
mount -t tmpfs tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
r=$base/root
mount -t proc proc "$r/proc"
mount --rbind /sys "$r/sys"
mount --rbind /dev "$r/dev"
mount -t tmpfs tmpfs "$r/tmp"
mount -t tmpfs tmpfs "$r/run"
cwd=$PWD
exec chroot "$r" /bin/sh -c "cd \"\$1\" && shift && exec \"\$@\"" sh "$cwd" "$@"
' overlay-root "$@"
