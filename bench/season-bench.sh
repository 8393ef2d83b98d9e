#!/usr/bin/env bash
# A season of data: the service on long history files, today's release beside the build under
# test. Builds both (Release, through ccache), makes the history files once (kept under
# build-bench/season-data/), starts each service on a copy of its file and measures start-up,
# memory, the long reads, /health under load and slow readers; the table goes to
# build-bench/bench-results/season.md.
#
# Usage: bench/season-bench.sh [records...]   (default: 1000000 10000000 31536000)
# Environment:
#   SEASON_BASE          the release to compare with (default 44afd7c)
#   SEASON_TEST_FILE     how the build under test gets its file: "store" (default; its own
#                        writing code) or "layout3" (the baseline's file)
#   SEASON_START_CAP     seconds a service may take to answer /health (default 300)
#   SEASON_RSS_CAP_MB    a start past this resident memory is stopped (default: 3/4 of free)
#   SEASON_REQUEST_CAP   seconds one long read may take (default 120)
#   SEASON_LOAD_SECONDS  length of the /health probe under load (default 20)
#   SEASON_SLOW_SECONDS  length of the slow readers' run (default 15)
#   SEASON_VIEW_TIME     from/to of getChartView: "seconds" (sensor clock, as getChartSeries'
#                        Time; default) or "text" (2026-01-01T00:00:00)
#   SEASON_ONLY          "base" or "test": run one release only
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/common.sh
source "$here/common.sh"
# shellcheck source=scripts/lib/ccache.sh
source "$repo/scripts/lib/ccache.sh"
export CCACHE_NOHASHDIR=1

sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000000 10000000 31536000)
base_commit=$(git -C "$repo" rev-parse --short "${SEASON_BASE:-44afd7c}")
base_build=$repo/build-bench-base
test_file=${SEASON_TEST_FILE:-store}
data=$build/season-data
results=$build/bench-results
jobs=${SEASON_JOBS:-8}
start_text="2026-01-01 00:00:00"
first_seconds=1767225600  # the same, as seconds of the sensor's clock from 1970-01-01
mkdir -p "$data" "$results"
need_python

# Today's release, from its commit in a worktree of its own that goes again once built.
build_base() {
    if [[ -x $base_build/qel-sensors && $(cat "$base_build/season-commit" 2>/dev/null) == "$base_commit" ]]; then
        return
    fi
    echo "== building $base_commit into $base_build" >&2
    local tree
    tree=$(mktemp -d)/qel-base
    git -C "$repo" worktree add --detach "$tree" "$base_commit" >/dev/null
    compiler_launcher CXX
    rm -rf "$base_build"
    mkdir -p "$base_build"
    CCACHE_BASEDIR=$tree cmake -S "$tree" -B "$base_build" -DCMAKE_BUILD_TYPE=Release \
        -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >"$base_build/season-build.log" 2>&1
    CCACHE_BASEDIR=$tree cmake --build "$base_build" -j"$jobs" --target qel-sensors \
        >>"$base_build/season-build.log" 2>&1 || { tail -n 30 "$base_build/season-build.log" >&2; exit 1; }
    # Whether the release knows auto_connect, read while its sources are at hand.
    grep -q '"auto_connect"' "$tree/src/service/startup.cpp" && touch "$base_build/season-auto-connect"
    git -C "$repo" worktree remove --force "$tree"
    rmdir "$(dirname "$tree")"
    echo "$base_commit" >"$base_build/season-commit"
}

build_test() {
    echo "== building the current tree into $build" >&2
    compiler_launcher CXX
    mkdir -p "$build"
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF \
            "${launcher[@]}" >"$build/season-build.log" 2>&1
    fi
    cmake --build "$build" -j"$jobs" --target qel-sensors qel-make-history \
        >"$build/season-build.log" 2>&1 || { tail -n 30 "$build/season-build.log" >&2; exit 1; }
}

# The file through the store depends on the code that writes it: its key is that code's digest.
store_key() {
    cat "$repo"/src/store/* "$repo"/src/storage/* "$here/make_history.cpp" | sha1sum | cut -c1-10
}

# make_file KIND N: prints the path of the history file of N records of that kind, made when
# missing (into a temporary name first, so that an interrupted one is never taken).
make_file() {
    local kind=$1 n=$2 file flags=()
    case $kind in
        layout3) flags=(--layout3) ;;
        store) kind=store-$(store_key) ;;
    esac
    file=$data/$kind-$n.sqlite
    if [[ ! -f $file ]]; then
        echo "== making $file" >&2
        rm -f "$file.part" "$file.part-wal" "$file.part-shm"
        local began
        began=$(now_s)
        "$build/bench/qel-make-history" --file "$file.part" --records "$n" \
            --start "$start_text" "${flags[@]}" 2>"$data/$kind-$n.log" >"$data/$kind-$n.made"
        echo "made_in_s $(calc "$(now_s) - $began")" >>"$data/$kind-$n.made"
        mv "$file.part" "$file"
        if [[ -f $file.part-wal ]]; then mv "$file.part-wal" "$file-wal"; fi
        rm -f "$file.part-shm"
    fi
    echo "$file"
}

rss_cap_mb() {
    if [[ -n ${SEASON_RSS_CAP_MB:-} ]]; then
        echo "$SEASON_RSS_CAP_MB"
    else
        awk '/^MemAvailable:/ {printf "%d\n", $2 / 1024 * 3 / 4}' /proc/meminfo
    fi
}

# run_one LABEL BINARY_DIR KIND N
run_one() {
    local label=$1 dir=$2 kind=$3 n=$4 file auto=()
    file=$(make_file "$kind" "$n")
    [[ -f $dir/season-auto-connect ]] && auto=(--auto-connect-key)
    echo "== $label, $n records ($(basename "$file"))" >&2
    python3 "$here/season.py" run --binary "$dir/qel-sensors" --static "$repo/static" \
        --file "$file" --file-kind "$(basename "$file")" --work "$(mktemp -d)" \
        --records "$n" --first "$first_seconds" --label "$label" \
        --out "$results/season-$label-$n.json" "${auto[@]}" \
        --start-cap "${SEASON_START_CAP:-300}" --rss-cap-mb "$(rss_cap_mb)" \
        --request-cap "${SEASON_REQUEST_CAP:-120}" --load-seconds "${SEASON_LOAD_SECONDS:-20}" \
        --slow-seconds "${SEASON_SLOW_SECONDS:-15}" --view-time "${SEASON_VIEW_TIME:-seconds}"
}

began=$(now_s)
build_base
build_test
grep -q '"auto_connect"' "$repo/src/service/startup.cpp" && touch "$build/season-auto-connect"
test_label="test-$(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src || echo +)"
base_label="base-$base_commit"
rm -f "$results"/season-*.json
for n in "${sizes[@]}"; do
    [[ ${SEASON_ONLY:-} == test ]] || run_one "$base_label" "$base_build" layout3 "$n"
    [[ ${SEASON_ONLY:-} == base ]] || run_one "$test_label" "$build" "$test_file" "$n"
done

{
    echo "Run of $(date -u +%Y-%m-%dT%H:%M:%SZ): Release builds;" \
        "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') x $(nproc)," \
        "$(awk '/^MemTotal:/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo) RAM," \
        "kernel $(uname -r), load average at the end $(cut -d' ' -f1-3 /proc/loadavg)." \
        "\`$base_label\` is today's release ($base_commit) on a layout-3 file written by SQL" \
        "(\`qel-make-history --layout3\`); \`$test_label\` is the build under test on a file" \
        "written by $([[ $test_file == store ]] && echo "its own store (\`qel-make-history\`)" || echo "SQL in layout 3")." \
        "Harness run $(calc "int($(now_s) - $began)") s."
    for made in "$data"/*.made; do
        [[ -f $made ]] || continue
        echo "File $(basename "$made" .made): made in $(awk '/^made_in_s/ {printf "%.0f", $2}' "$made") s."
    done | tr '\n' ' '
} >"$results/season-machine.txt"
python3 "$here/season.py" table --machine "$results/season-machine.txt" \
    "$results"/season-*.json >"$results/season.md"
cat "$results/season.md"
