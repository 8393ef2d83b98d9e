#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, from Debian's packages, and
# puts the single-file cpp-httplib header (only Debian's source package has it whole) into
# build-win/third_party. Safe to run again: only what is missing is installed or fetched.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev)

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

header_dir=build-win/third_party/httplib
if [[ -s "$header_dir/httplib.h" ]]; then
    exit 0
fi

# The same version as the Linux build's libcpp-httplib-dev, with Debian's patches applied.
version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev 2>/dev/null || true)
spec="cpp-httplib"
[[ -n "$version" ]] && spec="cpp-httplib=$version"

# `apt-get source` needs deb-src entries; they are added beside the binary ones when missing.
add_source_entries() {
    if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
        return
    fi
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $sudo tee /etc/apt/sources.list.d/debian-src-for-windows-build.sources >/dev/null
    else
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
            $sudo tee /etc/apt/sources.list.d/debian-src-for-windows-build.list >/dev/null
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fetch_source() {
    (cd "$work" && apt-get source -qq "$spec" >/dev/null 2>&1) ||
        (cd "$work" && apt-get source -qq cpp-httplib >/dev/null 2>&1)
}
if ! fetch_source; then
    add_source_entries
    apt_get update -qq
    fetch_source || {
        echo "setup-windows: cannot fetch Debian's cpp-httplib source package" >&2
        exit 1
    }
fi
found=$(find "$work" -mindepth 2 -maxdepth 2 -name httplib.h -print -quit)
if [[ -z "$found" ]] || ! grep -q 'class Server' "$found"; then
    echo "setup-windows: no httplib.h in the cpp-httplib source package" >&2
    exit 1
fi
mkdir -p "$header_dir"
cp "$found" "$header_dir/httplib.h"
echo "httplib.h from the cpp-httplib source package put into $header_dir"
