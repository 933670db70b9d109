#!/bin/sh
# In the virtual machine: udev as on a desktop, then each test program given.
# The programs find the system's devices only with DAXO_VIRTUAL_TAVRIN unset.
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/kernel/guest-udevd" || exit 1
unset DAXO_VIRTUAL_TAVRIN
status=0
for program in "$@"; do
    "$program" || status=1
done
exit $status
