#!/usr/bin/env bash
# Installs the package into a root of its own and uses it there (deb-install-guest.sh).
# With the kernel rig: its guest with an overlay over this machine's root, where
# uhid gives the virtual Tavrin a real hidraw node and udevd applies the package's
# rule. Without it: the same overlay root in namespaces of this kernel, without a
# device (the update then runs against the virtual link).
#   deb-install.sh DEB VERSION [VIRTUAL-TAVRIN]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
guest="$root/tests/dist/deb-install-guest.sh"
if [ -x "$root/scripts/kernel/vm-run" ]; then
    exec "$root/scripts/kernel/vm-run" --writable-root --timeout 240 "$guest" "$@"
fi
exec "$root/tests/dist/overlay-root.sh" "$guest" "$@"
