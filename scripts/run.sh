#!/usr/bin/env bash
# Sets up, builds and starts the service from the repository root. Arguments go to the service.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
exec ./build/qel-sensors "$@"
