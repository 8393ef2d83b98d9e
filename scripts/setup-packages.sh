#!/usr/bin/env bash
# Installs what making and testing the Debian packages needs, from Debian's packages: lintian and
# the Debian tools, and for the arm64 build Debian's cross tool chain, the arm64 builds of the
# libraries (multiarch) and qemu user emulation to run its tests. (The Windows zip and installer
# need scripts/setup-windows.sh.)
# Safe to run again: only what is missing is installed.
set -euo pipefail

packages=(
    dpkg-dev lintian man-db systemd
    crossbuild-essential-arm64 qemu-user
    libboost1.81-dev:arm64 zlib1g-dev:arm64 libspdlog-dev:arm64 libfmt-dev:arm64
    libudev-dev:arm64 libsqlite3-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
    libmosquitto-dev:arm64
)

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
apt_get() {
    # Other set-up steps may hold the package lock for a while.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}

added=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    added=true
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
elif $added; then
    apt_get update -qq
fi
