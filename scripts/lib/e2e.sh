# For the end-to-end test scripts. Sourced once `work`, the folder of their logs, is set.

# fail MESSAGE: ends the test, with the last lines of every log in $work.
fail() {
    echo "$(basename "$0" .sh): FAILED: $*" >&2
    for log in "$work"/*.log; do
        [[ -s "$log" ]] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
    done
    exit 1
}

free_port() {
    local port
    for _ in $(seq 200); do
        port=$((20000 + RANDOM % 12000))  # below Linux's ephemeral ports
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
    fail "no free TCP port"
}

# wait_for_http URL [SECONDS]: whether URL answers within SECONDS (default 30).
wait_for_http() {
    for _ in $(seq "$((${2:-30} * 10))"); do
        curl -s -o /dev/null --max-time 2 "$1" && return 0
        sleep 0.1
    done
    return 1
}
