#!/usr/bin/env bash
# Makes the Windows zip and installer from the Windows build:
#   packaging/build-windows-packages.sh BUILD_WIN_DIR OUT_DIR
# gives OUT_DIR/qel-sensors-<version>-windows-x64.zip (a folder "QEL Sensors" with the program,
# the interface, the README, an example qel.properties and the start script) and
# OUT_DIR/qel-sensors-<version>-windows-x64-setup.exe (NSIS, packaging/windows/qel-sensors.nsi).
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: $0 BUILD_WIN_DIR OUT_DIR" >&2; exit 2; }
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

[[ -s "$build/qel-sensors.exe" ]] ||
    { echo "build-windows-packages: no $build/qel-sensors.exe" >&2; exit 1; }
[[ -s "$root/static/vendor/uPlot.esm.js" ]] ||
    { echo "build-windows-packages: static/vendor/ is empty: run scripts/setup.sh" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$version" ]] || { echo "build-windows-packages: no project version in $build" >&2; exit 1; }
name=qel-sensors-$version-windows-x64

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/QEL Sensors"
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/qel-sensors.exe" "$build/qel-sensors.exe"
cp -r "$root/static" "$stage/static"
# Text files with Windows line ends, so Notepad and cmd.exe read them as meant.
sed 's/\r*$/\r/' "$root/README.md" >"$stage/README.md"
sed 's/\r*$/\r/' "$here/windows/qel.properties" >"$stage/qel.properties"
sed 's/\r*$/\r/' "$here/windows/qel-sensors.cmd" >"$stage/qel-sensors.cmd"

rm -f "$out/$name.zip"
(cd "$work" && zip -qr -X "$out/$name.zip" "QEL Sensors")
size_kb=$(du -sk "$stage" | cut -f1)
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out/$name-setup.exe" \
    -DSIZE_KB="$size_kb" "$here/windows/qel-sensors.nsi" >"$work/makensis.log" ||
    { cat "$work/makensis.log" >&2; exit 1; }
echo "$out/$name.zip"
echo "$out/$name-setup.exe"
