#!/usr/bin/env bash
# Installs both packages into a root of its own and uses the desktop program
# there (desktop-install-guest.sh): the kernel rig's guest, an overlay over this
# machine's root, two processors (the program draws on one while its transfer
# runs on another).
#   desktop-install.sh CLI-DEB DESKTOP-DEB VERSION
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/scripts/kernel/vm-run" --writable-root --cpus 2 --timeout 420 \
    "$root/tests/dist/desktop-install-guest.sh" "$@"
