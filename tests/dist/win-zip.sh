#!/usr/bin/env bash
# The Windows zip: the program, its users' README and the licence notices, nothing else; the program
# stripped and importing Windows' own DLLs alone, so it runs from any folder
# (a mingw runtime DLL, libstdc++-6.dll say, would have to lie beside it).
#   win-zip.sh ZIP VERSION README-windows.txt.in
set -euo pipefail
zip=$(realpath "$1") version=$2 readme=$3
fail=0
expect() {  # what got want
    if [ "$2" != "$3" ]; then
        printf '!! %s:\n%s\n-- expected:\n%s\n' "$1" "$2" "$3"
        fail=1
    fi
}

expect "file name" "$(basename "$zip")" "DaxoUpdaterWin-$version.zip"
expect "entries" "$(cmake -E tar tf "$zip" | sort)" "$(printf '%s\n' DaxoUpdaterWin.exe LICENSES.txt README.txt)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
exe="$work/DaxoUpdaterWin.exe"

# Windows' own DLLs: those a Windows installation has in its system folder.
system_dlls=" kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll advapi32.dll shell32.dll
    ole32.dll oleaut32.dll shlwapi.dll uxtheme.dll version.dll setupapi.dll hid.dll cfgmgr32.dll
    msvcrt.dll ws2_32.dll winmm.dll imm32.dll bcrypt.dll crypt32.dll dwmapi.dll "
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
[ -n "$imports" ] || { echo "!! no import table read from $exe"; fail=1; }
for dll in $imports; do
    case $system_dlls in
        *" $dll "*) ;;
        *) echo "!! DaxoUpdaterWin.exe imports $dll, which Windows does not have"; fail=1 ;;
    esac
done
expect "symbol and debug sections" \
    "$(x86_64-w64-mingw32-objdump -h "$exe" | grep -oE '\.(debug_[a-z_]+|stab[a-z]*)' || true)" ""
expect "symbols" "$(x86_64-w64-mingw32-nm "$exe" 2>&1 | sed 's/^.*: //')" "no symbols"

# README.txt: the users' README of the repository, in Windows line ends
# throughout; it says how to start the program from the zip and from the
# installer, and has no word of how the program is built or tested.
text="$work/README.txt"
expect "lines not ending in CR LF" "$(grep -c $'[^\r]$\|^$' "$text" || true)" 0
plain=$(tr -d '\r' <"$text")
expect "README.txt" "$plain" "$(sed "s/@PROJECT_VERSION@/$version/g" "$readme")"
for start in "start DaxoUpdaterWin.exe" '"Daxo Updater" in the Start menu' "msiexec /i DaxoUpdaterWin-$version.msi"; do
    grep -qF "$start" <<<"$plain" || { echo "!! README.txt does not say how to start it: '$start'"; fail=1; }
done
builders=$(grep -noiE '`|scripts/|compat|cmake|ctest|mingw|wine|xvfb|marlett|settimer|killtimer|\bMFC\b|windres|\.png|pictures? above|DAXO_[A-Z_]+|build/|test' <<<"$plain" || true)
expect "developer words in README.txt (line:word)" "$builders" ""
[ $fail -eq 0 ] && echo "zip $(basename "$zip"): DaxoUpdaterWin.exe (imports: $(echo $imports)) and README.txt"
exit $fail
