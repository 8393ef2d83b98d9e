#!/usr/bin/env bash
# Installs what making and testing the Debian packages needs, from Debian's packages: lintian and
# the Debian tools, strace (the system calls the service makes), openssl (to read the certificate
# that the package makes), and for the arm64 build Debian's cross tool chain, the arm64 builds of
# the libraries (multiarch) and qemu user emulation to run its tests. (The Windows zip and installer
# need scripts/setup-windows.sh.)
# Safe to run again: only what is missing is installed.
set -euo pipefail

packages=(
    dpkg-dev lintian man-db systemd strace openssl
    crossbuild-essential-arm64 qemu-user
    libboost1.81-dev:arm64 zlib1g-dev:arm64 libspdlog-dev:arm64 libfmt-dev:arm64
    libudev-dev:arm64 libsqlite3-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
    libmosquitto-dev:arm64 libcurl4-openssl-dev:arm64 libargon2-dev:arm64 libssl-dev:arm64
    libxlsxwriter-dev:arm64
)

source "$(dirname "$0")/lib/apt.sh"
# A newly added architecture has its packages missing, so install_missing updates the lists first.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $apt_sudo dpkg --add-architecture arm64
fi
install_missing "${packages[@]}"
