# Sourced by the scripts: installs the Debian packages the project needs when
# they are missing. Runs apt-get update once, only when something is missing.
daxo_packages=(
    cmake ninja-build g++ pkg-config
    libxml2-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    libhidapi-dev nlohmann-json3-dev
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
    wine wine64 fonts-wine dpkg-dev
    gobjc++ libgnustep-gui-dev gnustep-back0.29 gnustep-back0.29-cairo gnustep-make gnustep-base-runtime
    xvfb xauth xdotool x11-utils openbox imagemagick fonts-dejavu-core
    libudev-dev libsystemd-dev desktop-file-utils
    dbus-daemon python3-dbusmock
    qemu-system-x86 busybox-static udev kmod jq time
    lintian man-db wixl msitools appstream bash-completion
    libsodium-dev minisign autoconf automake libtool
    zip faketime osslsigncode apt-utils gnupg openssl diffoscope-minimal
)

daxo_install_deps() {
    local missing=() pkg
    for pkg in "${daxo_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
