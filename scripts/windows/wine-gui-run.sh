#!/usr/bin/env bash
# CTest's emulator for the test programs that drive windows: wine-run.sh --gui.
exec "$(dirname "$0")/wine-run.sh" --gui "$@"
