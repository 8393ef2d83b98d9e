#!/usr/bin/env bash
# Whole-service benchmark on loopback. The simulated sensor writes N data sentences as fast as the
# pseudo-terminal takes them; the script reports the time the service takes to store them, its
# resident memory per record beyond the raw sensor log, the median time of GET
# /v1.0/getChartData at that size, and wrk's requests per second of GET /v1.0/getLatestData beside
# the service's smallest static file, measured one after the other in the same run, and again with
# 256 connections.
#
# Usage: bench/service-bench.sh [N]   (default 1000000)
# Environment: QEL_BUILD_DIR (default build-bench/), WRK_SECONDS (default 5), CHART_RUNS
# (default 9).
# The service's console goes to /dev/null, as when a user redirects it.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

records_wanted=${1:-1000000}
wrk_seconds=${WRK_SECONDS:-5}
chart_runs=${CHART_RUNS:-9}

build_binaries
need_python
need_wrk
start_pair /dev/null

# --- Ingest and memory
log_before=$(log_chars)
rss_before=$(rss_kib)
start=$(now_s)
sim_command "sentences $records_wanted"
deadline=$((SECONDS + 600 + records_wanted / 200))
while (($(records) < records_wanted)); do
    ((SECONDS < deadline)) || { echo "gave up waiting for $records_wanted records" >&2; exit 1; }
    sleep 0.1
done
ingest_s=$(calc "$(now_s) - $start")
# The last drain is stored before its records: nothing more is on its way.
rss_after=$(rss_kib)
hwm=$(hwm_kib)
log_after=$(log_chars)
raw_log=$((log_after - log_before))
bytes_per_record=$(calc "(($rss_after - $rss_before) * 1024 - $raw_log) / $records_wanted")

# --- Chart reply over HTTP
chart_times=()
for _ in $(seq "$chart_runs"); do
    read -r t size < <(curl -fs -o /dev/null -w '%{time_total} %{size_download}\n' \
        "$base/v1.0/getChartData")
    chart_times+=("$t")
done
chart_median_ms=$(printf '%s\n' "${chart_times[@]}" | sort -g |
    awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] * 1000}')

# --- Latest data against the smallest static file, same tool, same settings
smallest=$(cd "$repo/static" && find . -type f -printf '%s %P\n' | sort -n | head -n 1 | cut -d' ' -f2-)
# run_wrk PATH [CONNECTIONS]
run_wrk() {
    local out
    out=$(wrk -t2 -c"${2:-4}" -d"${wrk_seconds}s" --latency "$base$1")
    if grep -q 'Non-2xx' <<<"$out"; then
        echo "wrk saw failed requests on $1:" >&2
        echo "$out" >&2
        exit 1
    fi
    local rps p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v /= 1000}
        else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v *= 1000}
        print v}' <<<"$out")
    echo "$rps $p99"
}
read -r static_rps static_p99 < <(run_wrk "/$smallest")
read -r latest_rps latest_p99 < <(run_wrk "/v1.0/getLatestData")
read -r latest256_rps latest256_p99 < <(run_wrk "/v1.0/getLatestData" 256)

cat <<REPORT
build_type            $build_type
records               $records_wanted
ingest_s              $(printf '%.1f' "$ingest_s")
ingest_records_per_s  $(printf '%.0f' "$(calc "$records_wanted / $ingest_s")")
rss_before_kib        $rss_before
rss_after_kib         $rss_after
rss_peak_kib          $hwm
raw_log_bytes         $raw_log
bytes_per_record      $(printf '%.1f' "$bytes_per_record")   (target <= 120)
chart_bytes           $size
chart_median_ms       $(printf '%.1f' "$chart_median_ms")   (median of $chart_runs, curl over loopback)
static_file           /$smallest ($(stat -c %s "$repo/static/$smallest") bytes)
static_rps            $static_rps   p99 ${static_p99} ms
latest_rps            $latest_rps   p99 ${latest_p99} ms   (targets >= 80% of static, p99 < 5 ms)
latest_vs_static      $(printf '%.0f%%' "$(calc "100 * $latest_rps / $static_rps")")
latest_256_rps        $latest256_rps   p99 ${latest256_p99} ms   (256 connections)
REPORT
