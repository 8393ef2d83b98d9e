#!/usr/bin/env bash
# CPU use of the service while the simulated sensor sends continuous data sentences at the serial
# line's real limit: 115,200 baud, 11,520 bytes a second, for 60 seconds (about 185 sentences and
# as many console lines a second). Reports user plus system time of all the service's threads.
#
# Usage: bench/cpu-bench.sh [SECONDS] [BYTES_PER_SECOND]   (defaults 60 and 11520)
# Environment: QEL_BUILD_DIR (default build-bench/); QEL_CONSOLE, where the service's console goes
# (default: a file, as when a user redirects it; /dev/null also works); QEL_BENCH_MQTT=1 publishes
# every record to a Mosquitto of its own (the history file is always on).
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

seconds=${1:-60}
rate=${2:-11520}

build_binaries
start_pair "${QEL_CONSOLE:-}"
ticks_per_s=$(getconf CLK_TCK)

records_before=$(records)
ticks_before=$(cpu_ticks)
start=$(now_s)
sim_command "pace $rate $seconds"
deadline=$((SECONDS + seconds + 30))
until grep -q '^PACED' "$work/sim.out"; do
    ((SECONDS < deadline)) || { echo "the simulator did not finish pacing" >&2; exit 1; }
    sleep 0.2
done
# One more drain takes in the last sentences.
sleep 2.5
ticks_after=$(cpu_ticks)
elapsed=$(calc "$(now_s) - $start")
stored=$(($(records) - records_before))
sent=$(sed -n 's/^PACED //p' "$work/sim.out")
cpu_s=$(calc "($ticks_after - $ticks_before) / $ticks_per_s")

cat <<REPORT
build_type        $build_type
rate_bytes_per_s  $rate
paced_bytes       $sent   over ${seconds} s
records_stored    $stored
console           $([[ -n ${QEL_CONSOLE:-} ]] && echo "$QEL_CONSOLE" || echo "a file ($(wc -l <"$console") lines)")
elapsed_s         $(printf '%.1f' "$elapsed")
cpu_ticks         $((ticks_after - ticks_before))   (user + system, $ticks_per_s ticks a second)
cpu_s             $cpu_s
cpu_percent       $(printf '%.2f' "$(calc "100 * $cpu_s / $elapsed")")   (target < 1% of one core)
mqtt_published    $( [[ ${QEL_BENCH_MQTT:-0} == 1 ]] && curl -fs "$base/metrics" | sed -n 's/^qel_mqtt_published_records_total //p' || echo off)
REPORT
