#!/usr/bin/env bash
# Installs the package into a root of its own and uses it there (deb-install-guest.sh):
# the kernel rig's guest with an overlay over this machine's root, where uhid gives
# the virtual Tavrin a real hidraw node and udevd applies the package's rule.
#   deb-install.sh DEB VERSION [VIRTUAL-TAVRIN]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec "$root/scripts/kernel/vm-run" --writable-root --timeout 240 "$root/tests/dist/deb-install-guest.sh" "$@"
