#!/usr/bin/env bash
# Runs the whole test suite, integration tests included, under AddressSanitizer with UBSan
# (build-asan) and under ThreadSanitizer (build-tsan). The integration tests start the service and
# the simulated sensor of the same build, so those run instrumented too. Every sanitizer report
# fails the run: each process halts on its first report and writes it under
# <build>/sanitizer-reports, which must stay empty.
#   QEL_SANITIZERS  which runs (default: "address thread")
#   QEL_CTEST_JOBS  tests run at once (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kinds=(${QEL_SANITIZERS:-address thread})
ctest_jobs=${QEL_CTEST_JOBS:-8}
status=0
source scripts/lib/ccache.sh
compiler_launcher CXX

for kind in "${kinds[@]}"; do
    case $kind in
        address) build=build-asan ;;
        thread) build=build-tsan ;;
        *) echo "unknown sanitizer '$kind'" >&2; exit 2 ;;
    esac
    reports="$root/$build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:log_path=$reports/tsan"

    # Older ThreadSanitizer runtimes cannot map their shadow memory under the newer kernels'
    # wider address randomisation; such a machine runs the TSan build with randomisation off.
    prefix=()
    if [[ $kind == thread ]] && ! (echo 'int main(){}' | c++ -x c++ -fsanitize=thread - \
            -o "$reports/probe" && "$reports/probe") >/dev/null 2>&1; then
        prefix=(setarch "$(uname -m)" -R)
        echo "ThreadSanitizer runs with address randomisation off"
    fi
    rm -rf "${reports:?}"/*

    echo "== $kind sanitizer build ($build)"
    cmake -S . -B "$build" -DQEL_SANITIZE="$kind" -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
    "${prefix[@]}" cmake --build "$build" -j"$(nproc)"
    echo "== $kind sanitizer tests"
    if ! "${prefix[@]}" ctest --test-dir "$build" --output-on-failure -j"$ctest_jobs" \
            --timeout 600; then
        status=1
    fi
    if compgen -G "$reports/*" >/dev/null; then
        for report in "$reports"/*; do
            echo "== sanitizer report $report"
            cat "$report"
        done
        echo "the $kind sanitizer reported problems" >&2
        status=1
    fi
done
exit $status
