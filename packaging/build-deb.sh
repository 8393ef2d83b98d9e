#!/usr/bin/env bash
# Makes the Debian package from a finished build: qel-sensors_<version>_<arch>.deb.
#   packaging/build-deb.sh ARCH BUILD_DIR OUT_DIR      (ARCH: amd64 or arm64)
# The program is stripped here, so the package can come from the RelWithDebInfo build. The
# interface is taken from static/ with its chart library (static/vendor/, which scripts/setup.sh
# fills). Dependencies come from the shared libraries the program uses (dpkg-shlibdeps). The
# version (of the file name, the control file, the changelog and the manual page) is the build's
# CMake project version.
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 ARCH BUILD_DIR OUT_DIR" >&2; exit 2; }
arch=$1
build=$(realpath "$2")
out=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

case $arch in
    amd64) strip=strip ;;
    arm64) strip=aarch64-linux-gnu-strip ;;
    *) echo "build-deb: unknown architecture $arch" >&2; exit 2 ;;
esac
[[ -x "$build/qel-sensors" ]] || { echo "build-deb: no $build/qel-sensors" >&2; exit 1; }
[[ -s "$root/static/vendor/uPlot.esm.js" ]] ||
    { echo "build-deb: static/vendor/ is empty: run scripts/setup.sh" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n "$version" ]] || { echo "build-deb: no project version in $build" >&2; exit 1; }

umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg
doc=$pkg/usr/share/doc/qel-sensors

install -D -m 0755 "$build/qel-sensors" "$pkg/usr/bin/qel-sensors"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$pkg/usr/bin/qel-sensors"
mkdir -p "$pkg/usr/share/qel-sensors"
cp -r "$root/static" "$pkg/usr/share/qel-sensors/static"
# The chart library's licence is in the package's copyright file, where Debian looks for it.
rm -f "$pkg/usr/share/qel-sensors/static/vendor/LICENSE"
install -D -m 0644 "$here/qel-sensors.service" "$pkg/lib/systemd/system/qel-sensors.service"
install -D -m 0644 "$here/qel.properties" "$pkg/etc/qel-sensors/qel.properties"
# The service reads qel.properties from its working directory.
mkdir -p "$pkg/var/lib/qel-sensors"
ln -s /etc/qel-sensors/qel.properties "$pkg/var/lib/qel-sensors/qel.properties"
# The version in the manual page's header is the build's, as everywhere else in the package.
mkdir -p "$pkg/usr/share/man/man1"
sed "s/@VERSION@/$version/" "$here/qel-sensors.1.in" >"$pkg/usr/share/man/man1/qel-sensors.1"
gzip -9n "$pkg/usr/share/man/man1/qel-sensors.1"
install -D -m 0644 "$root/README.md" "$doc/README.md"
sed "s/@VERSION@/$version/" "$here/deb/changelog" >"$doc/changelog"
gzip -9n "$doc/README.md" "$doc/changelog"
install -m 0644 "$here/deb/copyright" "$doc/copyright"
chmod -R u=rwX,go=rX "$pkg/usr" "$pkg/etc" "$pkg/lib"
chmod 0755 "$pkg/usr/bin/qel-sensors"

# dpkg-shlibdeps reads a control file and works in the source tree's layout.
mkdir -p "$work/src/debian"
printf 'Source: qel-sensors\n\nPackage: qel-sensors\nArchitecture: any\n' \
    >"$work/src/debian/control"
depends=$(cd "$work/src" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O \
    "$pkg/usr/bin/qel-sensors" 2>"$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p') || {
    cat "$work/shlibdeps.log" >&2
    exit 1
}
[[ -n "$depends" ]] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$pkg/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$here/deb/control.in" >"$pkg/DEBIAN/control"
echo /etc/qel-sensors/qel.properties >"$pkg/DEBIAN/conffiles"
install -m 0755 "$here/deb/postinst" "$here/deb/prerm" "$here/deb/postrm" "$pkg/DEBIAN/"
(cd "$pkg" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/md5sums" "$pkg/DEBIAN/conffiles" "$pkg/DEBIAN/control"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$out/qel-sensors_${version}_${arch}.deb" >/dev/null
echo "$out/qel-sensors_${version}_${arch}.deb"
