#!/usr/bin/env bash
# Renders the program's artwork from its drawings (*.mvg, ImageMagick's vector
# format) into the PNGs the application bundle carries. Run it after changing a
# drawing and commit both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Debian's ImageMagick 6 under its own name: a `convert` earlier on PATH may be another program.
im=$(command -v convert-im6.q16 || command -v magick || true)
if [ -z "$im" ]; then
    im=convert
    "$im" -version 2>/dev/null | grep -q ImageMagick || { echo "make-art.sh: ImageMagick is needed" >&2; exit 1; }
fi
# The drawing is passed as text: Debian's security policy refuses "@file" arguments.
render() {
    "$im" -size 128x128 xc:none -draw "$(grep -v '^#' "$here/$1.mvg")" -strip "PNG32:$here/../$2.png"
}
render AppIcon DaxoUpdater
render Updater Updater
