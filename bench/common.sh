# shellcheck shell=bash
# Shared steps of the whole-service benchmarks (sourced by the scripts beside it). Starts the
# simulated sensor and the service from QEL_BUILD_DIR (default: build-bench/, configured as a
# Release build when new) in a scratch folder, connects them, and cleans both up at exit.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${QEL_BUILD_DIR:-$repo/build-bench}")
baud=115200

# Builds what is missing or stale; a fresh folder is configured as a Release build.
build_binaries() {
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target qel-sensors qel-sensor-sim >/dev/null
    # shellcheck disable=SC2034  # read by the scripts that source this file
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
}

need_python() {
    command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
}

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# wrk comes from Debian; installed here rather than in the set-up, which CI runs.
need_wrk() {
    command -v wrk >/dev/null && return
    echo "Installing wrk" >&2
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq wrk >/dev/null
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs at exit, also after a failure: each step is allowed to fail.
cleanup() {
    local pid
    for pid in ${service_pid:-} ${sim_pid:-} ${broker_pid:-}; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    exec 3>&- 2>/dev/null || true
    if [[ -n ${work:-} ]]; then rm -rf "$work"; fi
    return 0
}

# Starts the sim (commands go to fd 3) and the service, whose console goes to $1 (default: the file
# console.log in the scratch folder).
start_pair() {
    work=$(mktemp -d)
    console=${1:-$work/console.log}
    trap cleanup EXIT
    trap "exit 130" INT TERM
    mkfifo "$work/sim.in"
    "$build/qel-sensor-sim" --baud "$baud" <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    exec 3>"$work/sim.in"
    for _ in $(seq 100); do
        [[ -s $work/sim.out ]] && break
        sleep 0.1
    done
    sim_port=$(head -n 1 "$work/sim.out")

    port=$(free_port)
    printf 'listen_port=%s\nbaud_rate=%s\n' "$port" "$baud" >"$work/qel.properties"
    # QEL_BENCH_MQTT=1: a Mosquitto of its own, and the service publishing every record to it.
    if [[ ${QEL_BENCH_MQTT:-0} == 1 ]]; then
        local broker_port
        broker_port=$(free_port)
        printf 'listener %s 127.0.0.1\nallow_anonymous true\n%s' "$broker_port" \
            "$( ((EUID == 0)) && echo 'user root')" >"$work/mosquitto.conf"
        mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
        broker_pid=$!
        printf 'mqtt_broker=mqtt://127.0.0.1:%s\n' "$broker_port" >>"$work/qel.properties"
    fi
    ln -s "$repo/static" "$work/static"
    (cd "$work" && exec "$build/qel-sensors" -nobrowser >"$work/service.out" 2>"$console") &
    service_pid=$!
    base="http://127.0.0.1:$port"
    for _ in $(seq 100); do
        curl -fs -o /dev/null "$base/openapi.json" && break
        sleep 0.1
    done
    local answer
    answer=$(curl -fsS -X POST -H 'Content-Type: application/json' \
        -d "{\"port\": \"$sim_port\"}" "$base/v1.0/connectSerial")
    [[ $answer == 1 ]] || { echo "connect failed: $answer" >&2; exit 1; }
    # Let the reader take in the connect's own output before anything is measured.
    sleep 4.5
}

sim_command() { echo "$*" >&3; }

records() {
    curl -fs "$base/health" | sed -n 's/.*"records":\([0-9]*\).*/\1/p'
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$service_pid/status"; }

# User plus system CPU time of every thread of the service, in clock ticks.
cpu_ticks() {
    # The name field may hold blanks: count from after its closing parenthesis.
    sed 's/^.*) //' "/proc/$service_pid/stat" | awk '{print $12 + $13}'
}

# Length of the raw sensor log, from the characters of GET /getSensorOutput.
log_chars() {
    curl -fs "$base/v1.0/getSensorOutput" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'
}

now_s() { date +%s.%N; }

# Floating-point arithmetic: calc '1 / 3'
calc() { awk "BEGIN {print $*}"; }
