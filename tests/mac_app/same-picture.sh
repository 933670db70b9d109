#!/usr/bin/env bash
# scripts/screenshots keeps a picture unless what it shows changed: a table of
# small pictures against one, with the region of a run's time (PICTURE.live)
# left out of the comparison and nothing else.
#   same-picture.sh SOURCE
set -uo pipefail
. "$1/scripts/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# 40 x 20, with the live region 10 x 6 at (25, 10): columns 25-34, rows 10-15.
convert -size 40x20 xc:gray -fill black -draw "rectangle 2,2 5,5" old.png
fail=0
while IFS='|' read -r what edit live want; do
    rm -f new.png new.png.live
    eval "convert old.png $edit new.png"
    [ "$live" = yes ] && echo "10x6+25+10" >new.png.live
    got=different
    daxo_same_picture new.png old.png && got=same
    [ "$got" = "$want" ] || { echo "!! $what: $got, not $want"; fail=1; }
done <<'CASES'
the same picture|| yes|same
a pixel changed outside the live region|-fill white -draw 'point 3,3'|yes|different
a pixel changed inside the live region|-fill white -draw 'point 25,10'|yes|same
its last pixel changed|-fill white -draw 'point 34,15'|yes|same
the pixel right of it changed|-fill white -draw 'point 35,12'|yes|different
the pixel below it changed|-fill white -draw 'point 30,16'|yes|different
a pixel changed there, no live region named|-fill white -draw 'point 25,10'|no|different
one column wider|-background gray -extent 41x20|yes|different
CASES
rm -f new.png.live
cp old.png new.png
daxo_same_picture new.png missing.png && { echo "!! no old picture: same"; fail=1; }
[ $fail -eq 0 ] && echo "daxo_same_picture: every case as expected"
exit $fail
