#!/usr/bin/env bash
# The Windows zip: the program, its README part and the licence notices, nothing else; the program
# stripped and importing Windows' own DLLs alone, so it runs from any folder
# (a mingw runtime DLL, libstdc++-6.dll say, would have to lie beside it).
#   win-zip.sh ZIP VERSION README.md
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

# README.txt: a title line, then the Windows section of README.md without its
# picture, in Windows line ends throughout.
text="$work/README.txt"
expect "lines not ending in CR LF" "$(grep -c $'[^\r]$\|^$' "$text" || true)" 0
section=$(awk '/^## /{on = ($0 == "## Windows"); next} on && !/^!\[/' "$readme" | sed -e '/./,$!d' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
expect "README.txt" "$(tr -d '\r' <"$text")" "$(printf 'DaxoUpdaterWin %s\n\n%s' "$version" "$section")"
[ $fail -eq 0 ] && echo "zip $(basename "$zip"): DaxoUpdaterWin.exe (imports: $(echo $imports)) and README.txt"
exit $fail
