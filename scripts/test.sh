#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, then each further suite
# (browser, sanitizers, fuzzing, Windows, packages) that has a scripts/test-*.sh of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
./scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(( $(nproc) * 4 ))" --timeout 600
for suite in browser sanitizers fuzz windows packages; do
    if [[ -x "scripts/test-$suite.sh" ]]; then
        echo "== $suite tests"
        "./scripts/test-$suite.sh"
    fi
done
