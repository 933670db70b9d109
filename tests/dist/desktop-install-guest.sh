#!/usr/bin/env bash
# The desktop package as a user meets it, in a root that goes away afterwards
# (the kernel rig's overlay over this machine's root): installed with the command
# line's package by apt from their repository, subscribed to as the README says
# (its key under /etc/apt/keyrings, a .sources entry), the program started as the
# desktop starts it, from its menu
# entry's Exec, on an X display (Xvfb) against a Tavrin the kernel makes through
# uhid; the firmware chosen with Browse, then Connect and Update pressed with
# the pointer as a user does (the installed program has no other way in); the
# device's flash then holds the image. The repository's next version: apt-get
# upgrade brings both to it; a later one whose InRelease was changed after
# signing: refused, nothing of it installed. Both packages removed and purged,
# nothing of ours left.
#   desktop-install-guest.sh VERSION REPOSITORIES NEXT LATER
# (REPOSITORIES/VERSION, .../NEXT and .../LATER: the repositories, desktop-install.sh)
set -uo pipefail
version=$1 repos=$2 next=$3 later=$4
root=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
. "$root/tests/dist/guest-lib.sh"
started=$(date +%s)
ok() { echo "ok: $* ($(($(date +%s) - started)) s)"; }

guest_root_only
work=$(mktemp -d)
export HOME=$work
export SYSTEMD_IGNORE_CHROOT=1
rm -f /var/lib/man-db/auto-update
tavrin_pid="" program_pid="" xvfb_pid=""
cleanup() {
    for pid in $program_pid $xvfb_pid $tavrin_pid; do kill "$pid" 2>/dev/null; done
    udevadm control --exit 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
packages="daxo-updater daxo-updater-desktop"
status() { dpkg-query -W -f='${db:Status-Status}\n' $packages 2>/dev/null | sort -u | tr '\n' ' '; }

expect "not installed before" "$(status)" ""
"$root/scripts/kernel/guest-udevd" || bad "udevd did not start"

# The repository where the README's lines find it, served from a folder; this
# guest has no network, so apt reads no other source.
served=/srv/daxo-apt
serve() { rm -rf "$served" && cp -r "$repos/$1" "$served"; }
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
serve "$version"
sed -n '/^    .*https:\/\/daxo\.invalid\/apt\//{s/sudo //g;s/^    //;p}' "$root/README.md" |
    sed "s|https://daxo.invalid/apt/|file://$served/|" >"$work/subscribe"
expect "the README's lines" "$(wc -l <"$work/subscribe")" 2
echo "\$ the README's lines"; cat "$work/subscribe"
bash -e "$work/subscribe" >/dev/null || bad "the README's lines failed"
export DEBIAN_FRONTEND=noninteractive
versions() { dpkg-query -W -f='${Package} ${db:Status-Status} ${Version}\n' $packages 2>/dev/null; }
installed_at() { printf 'daxo-updater installed %s\ndaxo-updater-desktop installed %s' "$1" "$1"; }
echo "\$ apt-get update && apt-get install $packages"
{ apt-get update && apt-get install -y $packages; } >"$work/apt.out" 2>&1 || { cat "$work/apt.out"; bad "apt-get install failed"; }
expect "installed by apt" "$(versions)" "$(installed_at "$version")"
cat /var/lib/dpkg/info/daxo-updater.list /var/lib/dpkg/info/daxo-updater-desktop.list >"$work/files"

# A Tavrin in its upgrade mode, and an image for it.
head -c 131072 /dev/urandom >"$work/raw.bin"
(cd "$work" && daxo-updater stamp raw.bin firmware.bin --version 1.2 >/dev/null) || bad "stamp failed"
virtual-tavrin --uhid --sim-version 1.0 --image "$work/firmware.bin" >"$work/tavrin.out" 2>&1 &
tavrin_pid=$!
for _ in $(seq 100); do grep -q '^Virtual Tavrin on /dev/hidraw' "$work/tavrin.out" && break; sleep 0.1; done
grep -q '^Virtual Tavrin on /dev/hidraw' "$work/tavrin.out" || bad "the virtual Tavrin did not appear: $(cat "$work/tavrin.out")"
udevadm settle

# The program as the menu starts it: the entry's Exec, from the folder of the image.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/org.daxo.DaxoUpdater.desktop)
expect "the menu entry's Exec" "$exec_line" "/usr/bin/DaxoUpdater"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
unset DAXO_VIRTUAL_TAVRIN
(cd "$work" && exec $exec_line) >"$work/program.out" 2>&1 &
program_pid=$!

# WAIT-LIMIT NAME: the id of the visible window called NAME, once there.
window() {
    local i id
    for ((i = 0; i < $1 * 5; i++)); do
        id=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$program_pid" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}
# X Y: a press of the pointer at that point of the window's content, counted
# from its bottom left corner as the interface file places the buttons.
press() {
    xdotool mousemove $((wx + $1)) $((wy + wh - $2)) sleep 0.3 mousedown 1 sleep 0.2 mouseup 1
}
main=$(window 150 "Tavrin firmware updater v1.0.0.7") || bad "the program's window did not open: $(tail -n5 "$work/program.out")"
if [ -n "$main" ]; then
    eval "$(xdotool getwindowgeometry --shell "$main" | sed 's/^X=/wx=/; s/^Y=/wy=/; s/^HEIGHT=/wh=/')"
    ok "the program's window is open"
    # Browse (its centre 548, 409), then the open panel's name field.
    for _ in 1 2 3; do
        press 548 409
        window 20 Open >/dev/null && break
    done
    window 1 Open >/dev/null || bad "Browse opened no panel"
    xdotool type --delay 15 firmware.bin
    xdotool key Return
    sleep 2
    press 72 369   # Connect
    sleep 3
    press 186 369  # Update
    window 240 Alert >/dev/null && ok "the program's alert is shown" || bad "no alert after Update"
fi
# PID ended (gone or a zombie) within 10 s, and then reaped.
ended() {
    local i
    for ((i = 0; i < 50; i++)); do
        [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z ' "/proc/$1/stat" 2>/dev/null || { wait "$1" 2>/dev/null; return 0; }
        sleep 0.2
    done
    return 1
}
# Ended as a session's end ends it; one that does not go within 10 s is killed.
kill "$program_pid" 2>/dev/null
ended "$program_pid" || { kill -KILL "$program_pid"; wait "$program_pid" 2>/dev/null; }
program_pid=""
kill -INT "$tavrin_pid"
ended "$tavrin_pid" || bad "the virtual Tavrin did not end on SIGINT"
tavrin_pid=""
expect "the device's flash" "$(tail -n1 "$work/tavrin.out")" \
    "Simulated device: flash equals the image's sections (131072 bytes in 1 section)"
expect "the program read the installed document" \
    "$(grep -o '/usr/lib/x86_64-linux-gnu/DaxoUpdater/DaxoUpdater.app/Resources/UpdaterInfo.xml' "$work/program.out" | head -n1)" \
    /usr/lib/x86_64-linux-gnu/DaxoUpdater/DaxoUpdater.app/Resources/UpdaterInfo.xml

# The repository's next version: both packages upgraded.
serve "$next"
echo "\$ apt-get update && apt-get upgrade   # the repository of $next"
{ apt-get update && apt-get upgrade -y; } >"$work/apt.out" 2>&1 || { cat "$work/apt.out"; bad "apt-get upgrade failed"; }
expect "upgraded by apt" "$(versions)" "$(installed_at "$next")"
# A later one whose InRelease was changed after signing: apt refuses it.
serve "$later"
echo "\$ apt-get update && apt-get upgrade   # a repository of $later, InRelease changed after signing"
apt-get update >"$work/apt.out" 2>&1
expect "apt-get update: the changed InRelease's signature refused" \
    "$(grep -o 'The following signatures were invalid' "$work/apt.out" | head -n1)" "The following signatures were invalid"
apt-get upgrade -y >>"$work/apt.out" 2>&1
expect "nothing taken from the changed repository" "$(versions)" "$(installed_at "$next")"

echo "\$ dpkg -r daxo-updater-desktop daxo-updater"
dpkg -r daxo-updater-desktop daxo-updater >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; bad "dpkg -r failed"; }
echo "\$ dpkg -P daxo-updater-desktop daxo-updater"
dpkg -P daxo-updater-desktop daxo-updater >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; bad "dpkg -P failed"; }
expect "after dpkg -P: dpkg knows of them" "$(status)" ""
left=$(while read -r f; do
    # Folders the packages share with the system stay; their own go.
    if [ -d "$f" ]; then [[ $f == */daxo-updater* || $f == */DaxoUpdater* ]] && echo "$f"; elif [ -e "$f" ] || [ -L "$f" ]; then echo "$f"; fi
done <"$work/files"; ls /var/lib/dpkg/info/daxo-updater* 2>/dev/null)
expect "after dpkg -P: files of ours left" "$left" ""
[ $fail -eq 0 ] && echo "the desktop package installed, updated a Tavrin through its window and went away cleanly"
exit $fail
