#!/usr/bin/env bash
# Installs what building and running the service needs, from Debian's packages: the compiler,
# CMake, the libraries, and node with npm for the interface's chart library (put into
# static/vendor/). With --tests it also installs what the tests need: GoogleTest and Google
# Benchmark, then every further set-up step, scripts/setup-*.sh (browser, fuzzing, Windows,
# packages, ...), which are for the tests alone. Safe to run again: only what is missing is
# installed.
#   scripts/setup.sh            what ./scripts/run.sh needs
#   scripts/setup.sh --tests    what ./scripts/test.sh needs
set -euo pipefail
cd "$(dirname "$0")/.."

tests=false
case "${1:-}" in
    --tests) tests=true ;;
    "") ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

packages=(
    build-essential cmake pkg-config curl
    libboost1.81-dev zlib1g-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libudev-dev libsqlite3-dev
    libmosquitto-dev
)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev)
$tests && packages+=("${test_packages[@]}")

# node and npm may come from elsewhere than Debian's packages; any will do.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
source scripts/lib/apt.sh
install_missing "${packages[@]}"

# The chart library, pinned in package-lock.json. Only the interface's own packages are
# installed here; the browser tests' set-up adds the test tools. npm starts from scratch, so it
# runs only when the lock file changed since the last install.
stamp=node_modules/.qel-lock-stamp
if [[ ! -f "$stamp" ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --omit=dev --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
fi
mkdir -p static/vendor
for source in dist/uPlot.esm.js dist/uPlot.min.css LICENSE; do
    target="static/vendor/$(basename "$source")"
    cmp -s "node_modules/uplot/$source" "$target" 2>/dev/null || cp "node_modules/uplot/$source" "$target"
done

if $tests; then
    for extra in scripts/setup-*.sh; do
        [[ -e "$extra" ]] && "./$extra"
    done
fi
exit 0
