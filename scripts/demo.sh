#!/usr/bin/env bash
# Tries the service without hardware: starts the simulated sensor on a pseudo-terminal and the
# service beside it. Pick the printed port in the browser (or POST it to /v1.0/connectSerial).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh --service

sim_out=$(mktemp)
./build/qel-sensor-sim --baud 9600 --period-ms 1000 >"$sim_out" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; rm -f "$sim_out"' EXIT
for _ in $(seq 50); do
    [[ -s "$sim_out" ]] && break
    sleep 0.1
done
port=$(head -n 1 "$sim_out")
echo
echo "Simulated sensor on: $port"
echo "Connect to it from the page, or:"
echo "  curl -s -X POST -H 'Content-Type: application/json' -d '{\"port\": \"$port\"}' http://localhost:8080/v1.0/connectSerial"
echo
./build/qel-sensors "$@"
