#!/usr/bin/env bash
# Configures and builds into build/ (the service is build/qel-sensors), through ccache when it is
# installed (scripts/setup.sh --tests installs it).
#   scripts/build.sh             everything: the service, the simulator, tests and benchmarks
#   scripts/build.sh --service   the service and the simulated sensor only, which need no test
#                                libraries (what ./scripts/run.sh and ./scripts/demo.sh build)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/ccache.sh
compiler_launcher CXX
if [[ "${1:-}" == --service ]]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=OFF \
        -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
    cmake --build build -j"$(nproc)" --target qel-sensors qel-sensor-sim
else
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=ON \
        -DQEL_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
    cmake --build build -j"$(nproc)"
fi
