#!/usr/bin/env bash
# Sets up, builds and starts the service from the repository root; installs and builds only what
# the service needs (no test tools). Arguments go to the service.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --service
exec ./build/qel-sensors "$@"
