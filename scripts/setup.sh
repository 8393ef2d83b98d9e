#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Safe to run again: only what
# is missing is installed.
set -euo pipefail

packages=(
    build-essential cmake pkg-config curl
    libboost1.81-dev zlib1g-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libudev-dev libsqlite3-dev libmosquitto-dev
    libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# Each area that needs more (browser, fuzzing, Windows build) brings its own set-up step.
for extra in "$(dirname "$0")"/setup-*.sh; do
    [[ -e "$extra" ]] && "$extra"
done
exit 0
