#!/usr/bin/env bash
# Installs the package into a root of its own and uses it there (deb-install-guest.sh):
# the kernel rig's guest with an overlay over this machine's root, where uhid gives
# the virtual Tavrin a real hidraw node and udevd applies the package's rule. Always
# a guest (vm-run has no --writable-root without one), also where this machine
# has uhid: never its own root.
#   deb-install.sh DEB VERSION VIRTUAL-TAVRIN
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/scripts/kernel/vm-run" --writable-root --timeout 345 \
    "$root/tests/dist/deb-install-guest.sh" "$@"
