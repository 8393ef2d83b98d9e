#!/usr/bin/env bash
# Runs the browser tests: the real service and the simulated sensor driven through headless
# Chromium. QEL_BUILD_DIR names the build folder (default build); the screenshot of the main
# screen lands in <build>/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
export QEL_BUILD_DIR="${QEL_BUILD_DIR:-build}"

./scripts/setup-browser.sh
for binary in qel-sensors qel-sensor-sim; do
    if [[ ! -x "$QEL_BUILD_DIR/$binary" ]]; then
        echo "missing $QEL_BUILD_DIR/$binary: build it first (scripts/build.sh)" >&2
        exit 1
    fi
done
exec node --test tests/browser/*_test.mjs
