#!/usr/bin/env bash
# Installs the lab servers the integration tests run against: Prometheus (with promtool) and the
# Mosquitto broker and its clients, each only when missing. The service itself needs neither.
set -euo pipefail

source "$(dirname "$0")/lib/apt.sh"
install_missing prometheus mosquitto mosquitto-clients
