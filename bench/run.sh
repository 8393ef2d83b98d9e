#!/usr/bin/env bash
# Runs every benchmark once and prints the figures table of bench/README.md, each figure beside
# its reference measured in the same run: the micro-benchmarks, the scripting-language reference
# encoder, the whole-service run and the CPU run at the serial line's real rate. About 5 minutes
# on two cores; run it on an otherwise quiet machine.
#
# Usage: bench/run.sh [N]   (records for the whole-service run, default 1000000)
# Environment: QEL_BUILD_DIR (default build-bench/, configured as a Release build when new);
# QEL_PEER, the reference encoder (default: ../shared/bench/chart_json_peer.py beside the
# repository; skipped when missing). Raw results stay in $QEL_BUILD_DIR/bench-results/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/common.sh
source "$here/common.sh"

records_wanted=${1:-1000000}
peer=${QEL_PEER:-$repo/../shared/bench/chart_json_peer.py}
results=$build/bench-results
mkdir -p "$results"
rm -f "$results"/*

build_binaries
need_python
cmake --build "$build" -j"$(nproc)" --target qel-bench >/dev/null
{
    echo "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "build_type $build_type"
    echo "cpu $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') x $(nproc)"
    echo "kernel $(uname -r)"
    echo "load_at_start $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$results/machine.txt"

echo "== micro-benchmarks" >&2
"$build/bench/qel-bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/micro.json" --benchmark_out_format=json >&2

if [[ -f $peer ]]; then
    echo "== scripting-language reference" >&2
    python3 "$peer" 1000000 5 | tee "$results/peer.txt" >&2
fi

echo "== whole service, $records_wanted records" >&2
"$here/service-bench.sh" "$records_wanted" | tee "$results/service.txt" >&2

echo "== CPU at 115,200 baud" >&2
"$here/cpu-bench.sh" | tee "$results/cpu.txt" >&2

python3 "$here/summarize.py" "$results"
