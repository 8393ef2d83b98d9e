#!/usr/bin/env bash
# Installs what the Windows build, its tests under Wine and its zip and installer (NSIS) need,
# from Debian's packages. Safe to run again: only what is missing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 tcl dpkg-dev nsis zip)

source scripts/lib/apt.sh
install_missing "${packages[@]}"

# SQLite for the Windows build: the amalgamation (sqlite3.c and sqlite3.h) made from Debian's
# sqlite3 source package, Debian's patches applied, the same version as the Linux build's
# libsqlite3-dev. Making it needs tclsh; it is compiled with mingw-w64 by the build.
sqlite_dir=build-win/third_party/sqlite
if [[ -s "$sqlite_dir/sqlite3.c" && -s "$sqlite_dir/sqlite3.h" ]]; then
    exit 0
fi

# `apt-get source` needs deb-src entries; they are added beside the binary ones when missing.
add_source_entries() {
    if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
        return
    fi
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $apt_sudo tee /etc/apt/sources.list.d/debian-src-for-windows-build.sources >/dev/null
    else
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
            $apt_sudo tee /etc/apt/sources.list.d/debian-src-for-windows-build.list >/dev/null
    fi
}

version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev 2>/dev/null || true)
spec="sqlite3"
[[ -n "$version" ]] && spec="sqlite3=$version"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fetch_source() {
    (cd "$work" && apt-get source -qq "$spec" >/dev/null 2>&1) ||
        (cd "$work" && apt-get source -qq sqlite3 >/dev/null 2>&1)
}
if ! fetch_source; then
    add_source_entries
    apt_get update -qq
    fetch_source || {
        echo "setup-windows: cannot fetch Debian's sqlite3 source package" >&2
        exit 1
    }
fi
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' -print -quit)
if [[ -z "$tree" || ! -x "$tree/configure" ]]; then
    echo "setup-windows: no source tree in the sqlite3 source package" >&2
    exit 1
fi
(cd "$tree" && ./configure --disable-tcl >/dev/null && make -j"$(nproc)" sqlite3.c >/dev/null) || {
    echo "setup-windows: making the SQLite amalgamation failed" >&2
    exit 1
}
mkdir -p "$sqlite_dir"
cp "$tree/sqlite3.c" "$tree/sqlite3.h" "$sqlite_dir/"
echo "SQLite amalgamation from the sqlite3 source package put into $sqlite_dir"
