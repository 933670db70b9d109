# Sourced by the scripts: installs the Debian packages the project needs when
# they are missing. Runs apt-get update once, only when something is missing.

# What the command line needs to build and run (scripts/run): a user trying it
# on a fresh machine gets these alone.
daxo_cli_packages=(
    cmake ninja-build g++ pkg-config
    libxml2-dev libhidapi-dev nlohmann-json3-dev libsodium-dev
    libudev-dev libsystemd-dev
)
# Everything else the builds and tests of scripts/test need besides.
daxo_packages=(
    "${daxo_cli_packages[@]}"
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
    wine wine64 fonts-wine dpkg-dev
    gobjc++ libgnustep-gui-dev gnustep-back0.29 gnustep-back0.29-cairo gnustep-make gnustep-base-runtime
    xvfb xauth xdotool x11-utils openbox imagemagick fonts-dejavu-core
    desktop-file-utils
    dbus-daemon python3-dbusmock
    qemu-system-x86 busybox-static udev kmod jq time
    lintian man-db mandoc wixl msitools appstream bash-completion
    minisign autoconf automake libtool
    zip faketime osslsigncode apt-utils gnupg openssl diffoscope-minimal
)

# Installs PACKAGEs that are not installed yet.
daxo_install_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Everything (daxo_packages), and further PACKAGEs given.
daxo_install_deps() {
    daxo_install_packages "${daxo_packages[@]}" "$@"
}
