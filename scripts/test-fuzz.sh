#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UBSan) and runs each one for a
# bounded time, failing on any crash, sanitizer report or broken invariant.
#   QEL_FUZZ_SECONDS  seconds per target (default 60)
#   QEL_FUZZ_JOBS     targets run at once (default: the number of cores)
#   QEL_FUZZ_TARGETS  which targets (default: all)
#   QEL_FUZZ_BUILD    build folder (default: build-fuzz)
# Inputs found along the way go to <build>/fuzz/work/<target>; the seeds in fuzz/corpus/<target>
# are only read. A crashing input is saved as <build>/fuzz/artifacts/<target>-crash-*; run the
# target on that file to reproduce it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QEL_FUZZ_SECONDS:-60}
jobs=${QEL_FUZZ_JOBS:-$(nproc)}
build=${QEL_FUZZ_BUILD:-build-fuzz}
targets=(${QEL_FUZZ_TARGETS:-parser lines properties json_text sensor_log bodies})

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [[ -z "$cxx" ]]; then
    echo "clang++ not found: run scripts/setup-fuzz.sh" >&2
    exit 1
fi
source scripts/lib/ccache.sh
compiler_launcher CXX
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=OFF \
    -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target qel-fuzz

work="$build/fuzz/work"
artifacts="$build/fuzz/artifacts"
logs="$build/fuzz/logs"
mkdir -p "$artifacts" "$logs"

run_target() {
    local name=$1 dict=()
    mkdir -p "$work/$name"
    [[ -f "fuzz/$name.dict" ]] && dict=(-dict="fuzz/$name.dict")
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
        "$build/fuzz/qel-fuzz-$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$work/$name" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1
    echo $? >"$logs/$name.rc"
}

failed=()
for name in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    echo "fuzzing $name for ${seconds}s"
    rm -f "$logs/$name.rc"
    (set +e; run_target "$name") &
done
wait
for name in "${targets[@]}"; do
    [[ "$(cat "$logs/$name.rc" 2>/dev/null)" == 0 ]] || failed+=("$name")
done

for name in "${targets[@]}"; do
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$logs/$name.log" | tail -1 || true)
    printf '%-12s %12s executions in %ss  %s\n' "$name" "$runs" "$seconds" "$cov"
done
if ((${#failed[@]})); then
    for name in "${failed[@]}"; do
        echo "== $name failed; the end of its log ($logs/$name.log):"
        tail -n 60 "$logs/$name.log"
    done
    echo "fuzzing found a problem in: ${failed[*]}" >&2
    exit 1
fi
echo "fuzzing: no crashes"
