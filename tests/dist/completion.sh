#!/usr/bin/env bash
# The package's bash completion as bash runs it: sourced from where the package
# puts it, with the package's own daxo-updater, each line of the table completed
# at its end in a folder with an image, a document and a subfolder.
#   completion.sh DEB
set -euo pipefail
deb=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
script="$work/root/usr/share/bash-completion/completions/daxo-updater"
[ -f "$script" ] || { echo "!! the package has no /usr/share/bash-completion/completions/daxo-updater"; exit 1; }
mkdir -p "$work/here/images" && touch "$work/here/fw.bin" "$work/here/OLD.BIN" "$work/here/notes.txt" "$work/here/site.xml"

# line (completed at its end) | what bash is given, sorted
cases='daxo-updater |list stamp update verify
daxo-updater up|update
daxo-updater --v|--version
daxo-updater update --a|--all
daxo-updater update --sim-no|--sim-no-permission --sim-not-upgrade
daxo-updater list --j|--json
daxo-updater verify --h|--help
daxo-updater list --si|--sim-absent --sim-devices --sim-manufacturer --sim-no-permission --sim-product --sim-serial --simulate
daxo-updater verify --s|
daxo-updater update --serial |
daxo-updater stamp raw.bin out.bin --version |
daxo-updater update --sim-fault d|drop@
daxo-updater update --sim-fault=u|unplug@
daxo-updater update --sim-fault late@e|end erase
daxo-updater update --config |images site.xml
daxo-updater update --config=s|site.xml
daxo-updater update |OLD.BIN fw.bin images
daxo-updater update --all f|fw.bin
daxo-updater verify |OLD.BIN fw.bin images
daxo-updater stamp |OLD.BIN fw.bin images notes.txt site.xml'

fail=0
while IFS='|' read -r line want; do
    got=$(cd "$work/here" && PATH="$work/root/usr/bin:$PATH" bash --norc --noprofile -c '
        . "$1"
        COMP_LINE=$2 COMP_POINT=${#2}
        read -r -a COMP_WORDS <<<"$2"
        COMP_CWORD=${#COMP_WORDS[@]}
        [[ $2 == *" " ]] || COMP_CWORD=$((COMP_CWORD - 1))
        _daxo_updater
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' bash "$script" "$line")
    got=${got% }
    if [ "$got" = "$want" ]; then
        echo "ok: '$line' -> '$got'"
    else
        echo "!! '$line' -> '$got', expected '$want'"
        fail=1
    fi
done <<<"$cases"
exit $fail
