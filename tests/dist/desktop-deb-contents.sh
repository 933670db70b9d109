#!/usr/bin/env bash
# The desktop program's package as dpkg and software centres see it: its fields,
# Depends (the command line's package, then what dpkg-shlibdeps derives), every
# file with its mode and owner, the program stripped and without the tests'
# control channel, a menu entry and AppStream metainfo their validators accept,
# the metainfo's release and the Tavrin's modalias, the hicolor icon.
#   desktop-deb-contents.sh DEB VERSION MODALIAS
set -euo pipefail
deb=$1 version=$2 modalias=$3
fail=0
expect() {  # what got want
    if [ "$2" != "$3" ]; then
        printf '!! %s:\n%s\n-- expected:\n%s\n' "$1" "$2" "$3"
        fail=1
    fi
}

expect "file name" "$(basename "$deb")" "daxo-updater-desktop_${version}_amd64.deb"
for field in Package:daxo-updater-desktop Version:"$version" Architecture:amd64 Section:utils Priority:optional; do
    expect "field ${field%%:*}" "$(dpkg-deb -f "$deb" "${field%%:*}")" "${field#*:}"
done
expect "the description's first line" "$(dpkg-deb -f "$deb" Description | head -n1)" \
    "firmware updater for the Tavrin USB device (desktop program)"

app=./usr/lib/x86_64-linux-gnu/DaxoUpdater/DaxoUpdater.app
want=$( {
    echo "lrwxrwxrwx root/root ./usr/bin/DaxoUpdater -> ../lib/x86_64-linux-gnu/DaxoUpdater/DaxoUpdater.app/DaxoUpdater"
    echo "-rwxr-xr-x root/root $app/DaxoUpdater"
    for f in DaxoUpdater.png Info-gnustep.plist MainMenu.xib Updater.png UpdaterInfo.xml; do
        echo "-rw-r--r-- root/root $app/Resources/$f"
    done
    echo "-rw-r--r-- root/root ./usr/share/applications/org.daxo.DaxoUpdater.desktop"
    echo "-rw-r--r-- root/root ./usr/share/metainfo/org.daxo.DaxoUpdater.metainfo.xml"
    echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/org.daxo.DaxoUpdater.png"
    echo "-rw-r--r-- root/root ./usr/share/doc/daxo-updater-desktop/changelog.gz"
    echo "-rw-r--r-- root/root ./usr/share/doc/daxo-updater-desktop/copyright"
} | sort)
listing=$(dpkg-deb -c "$deb")
expect "files" "$(awk '$1 !~ /^d/ {print $1, $2, $6, $7, $8}' <<<"$listing" | sed 's/ *$//' | sort)" "$want"
expect "directories not root's 0755" "$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$listing")" ""

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
program="$work/root/$app/DaxoUpdater"

mkdir -p "$work/root/debian" && touch "$work/root/debian/control"
derived=$(cd "$work/root" && dpkg-shlibdeps -O "$app/DaxoUpdater" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
expect "Depends" "$(dpkg-deb -f "$deb" Depends)" "daxo-updater (= $version), $derived"
expect "symbol and debug sections of the program" \
    "$(readelf -SW "$program" | grep -oE '\.(symtab|debug_[a-z_]+)' || true)" ""
# The test build's control channel: its bundle's name, its class, its functions,
# its variable, in no file of the package.
expect "files that carry the tests' control channel" \
    "$(grep -rlaE 'DaxoUpdaterTestBuild|DAXO_TEST_CONTROL|DaxoControlChannel|StartControlChannel|OpenChannelSocket' \
        "$work/root" | sed "s|^$work/root||" || true)" ""

entry="$work/root/usr/share/applications/org.daxo.DaxoUpdater.desktop"
expect "desktop-file-validate" "$(desktop-file-validate "$entry" 2>&1)" ""
expect "the entry's Exec" "$(sed -n 's/^Exec=//p' "$entry")" "/usr/bin/DaxoUpdater"
metainfo="$work/root/usr/share/metainfo/org.daxo.DaxoUpdater.metainfo.xml"
# Offline: the project has no web site to reach yet.
said=$(appstreamcli validate --no-net "$metainfo" 2>&1) || { echo "!! appstreamcli validate:"; echo "$said"; fail=1; }
expect "appstreamcli's errors and warnings" "$(grep -E '^[EW]: ' <<<"$said" || true)" ""
expect "the metainfo's release" "$(grep -o '<release version="[^"]*"' "$metainfo")" "<release version=\"$version\""
expect "the metainfo's modalias" "$(sed -n 's:.*<modalias>\(.*\)</modalias>.*:\1:p' "$metainfo")" "$modalias"
expect "the metainfo's launchable" "$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")" \
    "$(basename "$entry")"
icon="$work/root/usr/share/icons/hicolor/128x128/apps/$(sed -n 's/^Icon=//p' "$entry").png"
expect "the entry's icon, a 128 x 128 PNG" "$(od -An -tx1 -N24 "$icon" 2>&1 | tr -d ' \n')" \
    "89504e470d0a1a0a0000000d4948445200000080""00000080"
[ $fail -eq 0 ] && echo "package $(basename "$deb"): fields, files, Depends ($derived), entry, metainfo and icon as expected"
exit $fail
