#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, then each further suite
# (browser, sanitizers, fuzzing, Windows, packages) that has a scripts/test-*.sh of its own. The
# first step that fails ends the run. At the end, passed or failed, it prints each step's wall time.
#   scripts/test.sh           everything
#   scripts/test.sh --quick   the edit loop: build/ and its unit and integration tests (ctest)
#                             only; no set-up and no further suite
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
case "${1:-}" in
    --quick) quick=true ;;
    "") ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

names=()
seconds=()
outcomes=()
running=""
running_since=""

elapsed_since() {
    awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}

# As minutes and seconds: "4 min 07 s", or "12.3 s" under a minute.
duration() {
    awk -v s="$1" 'BEGIN {
        if (s < 60) printf "%.1f s", s
        else printf "%d min %02d s", int(s / 60), int(s) % 60 }'
}

print_times() {
    local i total=0
    # A step cut short (Ctrl+C, a signal) is shown too.
    if [[ -n "$running" ]]; then
        names+=("$running")
        seconds+=("$(elapsed_since "$running_since")")
        outcomes+=("stopped")
        running=""
    fi
    ((${#names[@]})) || return 0
    echo
    echo "== wall time of each step"
    for i in "${!names[@]}"; do
        printf '%-12s %14s  %s\n' "${names[i]}" "$(duration "${seconds[i]}")" "${outcomes[i]}"
        total=$(awk -v a="$total" -v b="${seconds[i]}" 'BEGIN { print a + b }')
    done
    printf '%-12s %14s\n' total "$(duration "$total")"
}
trap print_times EXIT

# step NAME COMMAND...: runs and times one step; the first that fails ends the run, with its status.
step() {
    local name=$1 status=0
    shift
    running=$name
    running_since=$EPOCHREALTIME
    "$@" || status=$?
    names+=("$name")
    seconds+=("$(elapsed_since "$running_since")")
    running=""
    if ((status)); then
        outcomes+=("FAILED (status $status)")
        exit "$status"
    fi
    outcomes+=(passed)
}

$quick || step set-up ./scripts/setup.sh --tests
step build ./scripts/build.sh
step ctest ctest --test-dir build --output-on-failure -j"$(($(nproc) * 4))" --timeout 600
$quick && exit 0
for suite in browser sanitizers fuzz windows packages; do
    if [[ -x "scripts/test-$suite.sh" ]]; then
        echo "== $suite tests"
        step "$suite" "./scripts/test-$suite.sh"
    fi
done
