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
# The files that make a lab network of their own add and remove network interfaces, and Chromium
# drops its requests in flight on every such change (ERR_NETWORK_CHANGED): they run after the
# others, one at a time.
lab=()
rest=()
for file in tests/browser/*_test.mjs; do
    if grep -q "lab_network.mjs" "$file"; then lab+=("$file"); else rest+=("$file"); fi
done
node --test "${rest[@]}"
if ((${#lab[@]})); then node --test --test-concurrency=1 "${lab[@]}"; fi
