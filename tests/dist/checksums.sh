#!/usr/bin/env bash
# SHA256SUMS names exactly the release files, and each sum holds.
#   checksums.sh DIST-DIR FILE...
set -euo pipefail
dir=$1; shift
want=$(for f in "$@"; do basename "$f"; done | sort)
got=$(sed 's/^[0-9a-f]\{64\}  //' "$dir/SHA256SUMS" | sort)
if [ "$got" != "$want" ]; then
    printf '!! SHA256SUMS names:\n%s\n-- not:\n%s\n' "$got" "$want"
    exit 1
fi
cd "$dir" && sha256sum --strict -c SHA256SUMS
