#!/usr/bin/env bash
# Installs both packages into a root of its own, through apt from a repository
# as scripts/publish lays it out, and uses the desktop program there
# (desktop-install-guest.sh): the kernel rig's guest, an overlay over this
# machine's root, two processors (the program draws on one while its transfer
# runs on another). The repositories are made here, signed with a throw-away key:
# the packages' version, the next one (the same packages, the version raised),
# and a later one whose InRelease was changed after signing.
#   desktop-install.sh CLI-DEB DESKTOP-DEB VERSION WORK-DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cli_deb=$1 desktop_deb=$2 version=$3 repos=$4
rm -rf "$repos" && mkdir -p "$repos"
tmp=$(mktemp -d)
export GNUPGHOME="$tmp/gnupg"
trap 'gpgconf --kill all >/dev/null 2>&1; rm -rf "$tmp"' EXIT
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key "Daxo Test Archive <archive@daxo.invalid>" ed25519 sign never 2>/dev/null
DAXO_APT_KEY=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" {print $10; exit}')
export DAXO_APT_KEY

# DEB VERSION DIR: the package again with the version raised (and its
# dependency on the command line's package with it).
raise() {
    rm -rf "$tmp/deb" && dpkg-deb -R "$1" "$tmp/deb"
    sed -i "s/^Version: .*/Version: $2/; s/(= $version)/(= $2)/" "$tmp/deb/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tmp/deb" "$3/" >/dev/null
}
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))" later="$major.$minor.$((patch + 2))"
mkdir "$tmp/$next" "$tmp/$later"
for v in "$next" "$later"; do raise "$cli_deb" "$v" "$tmp/$v"; raise "$desktop_deb" "$v" "$tmp/$v"; done
now=$(date +%s)
SOURCE_DATE_EPOCH=$((now - 3000)) "$root/scripts/apt-repo" "$repos/$version" "$cli_deb" "$desktop_deb"
SOURCE_DATE_EPOCH=$((now - 2000)) "$root/scripts/apt-repo" "$repos/$next" "$tmp/$next"/*.deb
SOURCE_DATE_EPOCH=$((now - 1000)) "$root/scripts/apt-repo" "$repos/$later" "$tmp/$later"/*.deb
# Changed after signing: the signed text says the repository is someone else's.
sed -i 's/^Label: .*/Label: Someone Else/' "$repos/$later/InRelease"

exec "$root/scripts/kernel/vm-run" --writable-root --cpus 2 --timeout 840 \
    "$root/tests/dist/desktop-install-guest.sh" "$version" "$repos" "$next" "$later"
