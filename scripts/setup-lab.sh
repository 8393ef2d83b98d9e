#!/usr/bin/env bash
# Installs the lab servers the integration tests run against: Prometheus (with promtool) and the
# Mosquitto broker and its clients, each only when missing. The service itself needs neither.
set -euo pipefail

missing=()
for p in prometheus mosquitto mosquitto-clients; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
exit 0
