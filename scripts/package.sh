#!/usr/bin/env bash
# Builds every artifact into dist/, with a SHA256SUMS file beside them:
#   qel-sensors_<version>_amd64.deb, qel-sensors_<version>_arm64.deb (Debian 12, Ubuntu,
#   Raspberry Pi OS 64-bit), qel-sensors-<version>-windows-x64.zip and
#   qel-sensors-<version>-windows-x64-setup.exe.
# Release builds of their own: build-release/ (amd64), build-arm64/ (cross-built) and build-win/.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
./scripts/setup-packages.sh
./scripts/setup-windows.sh
source scripts/lib/ccache.sh
compiler_launcher CXX
rm -rf dist
mkdir -p dist

echo "== amd64"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF \
    -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-release -j"$(nproc)" --target qel-sensors
packaging/build-deb.sh amd64 build-release dist

echo "== arm64"
cmake -S . -B build-arm64 --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build build-arm64 -j"$(nproc)" --target qel-sensors
packaging/build-deb.sh arm64 build-arm64 dist

echo "== Windows"
./scripts/build-windows.sh --target qel-sensors
packaging/build-windows-packages.sh build-win dist

(cd dist && sha256sum -- * >SHA256SUMS)
echo "== dist/"
ls -l dist
