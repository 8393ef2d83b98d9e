#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, from Debian's packages. Safe to
# run again: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64)

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
apt_get() {
    # Other set-up steps may hold the package lock for a while.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
