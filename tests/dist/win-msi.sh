#!/usr/bin/env bash
# The Windows installer as a Windows user meets it, under Wine in a prefix of the
# test's own: msiexec /i /qn puts the program under Program Files, a shortcut in
# the Start menu and an entry among the installed programs; the installed program
# runs the walk-through of scripts/run win; an MSI of a higher version, made from
# the same source, takes the place of the first; msiexec /x takes it all away.
#   win-msi.sh MSI VERSION WXS OUT-DIR
set -euo pipefail
msi=$(realpath "$1") version=$2 wxs=$(realpath "$3") out=$(realpath -m "$4")
root=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
ok() { echo "ok: $*"; }
expect() {  # what got want
    if [ "$2" == "$3" ]; then ok "$1"; else printf '!! %s:\n%s\n-- expected:\n%s\n' "$1" "$2" "$3"; fail=1; fi
}

expect "file name" "$(basename "$msi")" "DaxoUpdaterWin-$version.msi"
rm -rf "$out" && mkdir -p "$out/home"
user_home=$HOME
# Wine's menu builder would write the shortcut's copy into the user's desktop
# menus: off, and a home of the test's own besides.
export WINEPREFIX="$out/prefix" WINEARCH=win64 WINEDEBUG=-all HOME="$out/home"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot -i </dev/null >/dev/null 2>&1 || true

drive="$WINEPREFIX/drive_c"
folder="$drive/Program Files/Daxo Updater"
# A per-machine install's shortcut goes into the common Start menu on Windows;
# Wine's msi takes the user's for ProgramMenuFolder whatever ALLUSERS says.
shortcuts() {
    find "$drive/ProgramData/Microsoft/Windows/Start Menu" "$drive/users" -path '*/Start Menu/Programs/*' \
        -name '*.lnk' 2>/dev/null | sed "s|^$drive/||" | sort
}
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The installed programs named Daxo Updater, one line each: name, version, publisher.
entries() {
    wine reg query "$uninstall" /s 2>/dev/null | tr -d '\r' | awk '
        /^HKEY_/ { if (name == "Daxo Updater") print name "|" version "|" publisher; name = version = publisher = "" }
        $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
        $1 == "DisplayVersion" { sub(/^ *DisplayVersion +REG_SZ +/, ""); version = $0 }
        $1 == "Publisher" { sub(/^ *Publisher +REG_SZ +/, ""); publisher = $0 }
        END { if (name == "Daxo Updater") print name "|" version "|" publisher }'
}
msiexec() {
    echo "\$ msiexec $1 $(basename "$2") /qn"
    wine msiexec "$1" "$(winepath -w "$2" 2>/dev/null)" /qn </dev/null >"$out/msiexec.log" 2>&1
}

expect "before the install: entries" "$(entries)" ""
msiexec /i "$msi" || { echo "!! msiexec /i failed"; cat "$out/msiexec.log"; exit 1; }
expect "the installed folder" "$(ls "$folder" 2>&1)" "$(printf '%s\n' DaxoUpdaterWin.exe LICENSES.txt README.txt)"
mkdir -p "$out/inside" && (cd "$out/inside" && msiextract "$msi" >/dev/null)
expect "the installed program is the MSI's" \
    "$(cmp "$folder/DaxoUpdaterWin.exe" "$(find "$out/inside" -name DaxoUpdaterWin.exe)" && echo same)" same
shortcut=$(shortcuts)
expect "the Start menu's shortcuts" "$(sed 's|^.*/Start Menu/|Start Menu/|' <<<"$shortcut")" "Start Menu/Programs/Daxo Updater.lnk"
expect "the shortcut's target" "$(grep -aoF 'Daxo Updater\DaxoUpdaterWin.exe' "$drive/$shortcut" | head -n1)" \
    'Daxo Updater\DaxoUpdaterWin.exe'
expect "installed programs" "$(entries)" "Daxo Updater|$version|Daxo"

# The program where the installer put it, walked through as from the zip.
# run.sh has a prefix of its own, and finds the mingw builds in the user's cache.
rc=0
env -u WINEPREFIX -u WINEDLLOVERRIDES HOME="$user_home" "$root/scripts/windows/run.sh" --program "$folder/DaxoUpdaterWin.exe" \
    --screenshot "$out/installed.png" >"$out/walk.log" 2>&1 || rc=$?
[ $rc -eq 0 ] || { cat "$out/walk.log"; echo "!! the walk-through failed ($rc)"; fail=1; }
for line in "Bin verify passed" "Current Device Version: FW 1.0" "Update complete, new version is FW 1.2" \
    '(message box "Tavrin Updater v1.0.0.7": Update complete, new version is FW 1.2)'; do
    grep -qxF "$line" "$out/walk.log" && ok "the walk-through showed: $line" ||
        { echo "!! the walk-through did not show: $line"; fail=1; }
done

# A later release, the same files: it replaces the first, one entry remains.
IFS=. read -r major minor patch <<<"$version"
newer="$major.$minor.$((patch + 1))"
src=$(dirname "$(find "$out/inside" -name DaxoUpdaterWin.exe)")
(cd "$src" && wixl -a x64 -D Version="$newer" -D ProductCode="$(tr a-f A-F </proc/sys/kernel/random/uuid)" -D SourceDir=. -o "$out/DaxoUpdaterWin-$newer.msi" "$wxs") 2>"$out/wixl.log" ||
    { cat "$out/wixl.log"; echo "!! wixl failed"; exit 1; }
msiexec /i "$out/DaxoUpdaterWin-$newer.msi" || { echo "!! msiexec /i of $newer failed"; cat "$out/msiexec.log"; fail=1; }
expect "after the upgrade: installed programs" "$(entries)" "Daxo Updater|$newer|Daxo"
expect "after the upgrade: the installed folder" "$(ls "$folder" 2>&1)" "$(printf '%s\n' DaxoUpdaterWin.exe LICENSES.txt README.txt)"

msiexec /x "$out/DaxoUpdaterWin-$newer.msi" || { echo "!! msiexec /x failed"; cat "$out/msiexec.log"; fail=1; }
expect "after msiexec /x: installed programs" "$(entries)" ""
expect "after msiexec /x: the folder" "$(ls -A "$folder" 2>/dev/null || true)" ""
expect "after msiexec /x: the Start menu's shortcuts" "$(shortcuts)" ""
expect "after msiexec /x: our registry key" \
    "$(wine reg query 'HKLM\Software\Daxo\Daxo Updater' 2>/dev/null | tr -d '\r' | grep -F StartMenuShortcut || true)" ""
[ $fail -eq 0 ] && echo "the MSI installed, worked, upgraded and went away cleanly"
exit $fail
