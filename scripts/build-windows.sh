#!/usr/bin/env bash
# Cross-builds the Windows program and its unit tests into build-win/ (build-win/qel-sensors.exe,
# build-win/qel-unit-tests.exe), statically linked, through ccache when it is installed. Runs
# scripts/setup-windows.sh first when the compiler, mingw's zlib or the SQLite amalgamation is
# missing. Extra arguments go to the build step (e.g. a target).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    [[ ! -s /usr/x86_64-w64-mingw32/include/zlib.h ]] ||
    [[ ! -s build-win/third_party/sqlite/sqlite3.c ]]; then
    ./scripts/setup-windows.sh
fi

# SQLite is C: both compilers go through the cache.
source scripts/lib/ccache.sh
compiler_launcher C CXX
cmake -S . -B build-win --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build build-win -j"$(nproc)" "$@"
