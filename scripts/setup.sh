#!/usr/bin/env bash
# Installs what building and running the service needs, from Debian's packages: the compiler,
# CMake, the libraries, and node with npm for the interface's chart library (put into
# static/vendor/). With --tests it also installs what the tests need: GoogleTest, Google
# Benchmark, ccache (the compiler cache of every test build) and the browser tests' npm tools,
# then runs every further set-up step, scripts/setup-*.sh (browser, fuzzing, lab servers,
# packages, Windows), which are for the tests alone. The calls go one way: those steps never call
# this script; what they share is in scripts/lib/. Safe to run again: only what is missing is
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
    libmosquitto-dev libcurl4-openssl-dev libargon2-dev libssl-dev libxlsxwriter-dev
)
# The mail tests run Debian's aiosmtpd as their SMTP server; they and the TLS tests make their
# certificates with openssl; the tests of other computers make them with ip (network namespaces)
# and run a session's terminal under script (bsdutils); the export tests read the spreadsheets
# back with Debian's openpyxl.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev python3-aiosmtpd openssl iproute2
               bsdutils python3-openpyxl)
if $tests; then
    packages+=("${test_packages[@]}")
    # Any ccache will do.
    command -v ccache >/dev/null 2>&1 || packages+=(ccache)
fi

# node and npm may come from elsewhere than Debian's packages; any will do.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
source scripts/lib/apt.sh
install_missing "${packages[@]}"

# The chart library, pinned in package-lock.json; for the tests, the browser tests' tools too,
# in the same install (npm starts from scratch each time).
source scripts/lib/node.sh
if $tests; then
    install_node_packages tests
else
    install_node_packages service
fi
copy_chart_library

if $tests; then
    for extra in scripts/setup-*.sh; do
        [[ -e "$extra" ]] && "./$extra"
    done
fi
exit 0
