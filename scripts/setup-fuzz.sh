#!/usr/bin/env bash
# Installs clang and its libFuzzer runtime (Debian's libclang-rt-14-dev) for the fuzz targets,
# unless a clang that links -fsanitize=fuzzer is already there.
set -euo pipefail

links_fuzzer() {
    local cxx probe
    cxx=$(command -v clang++ || command -v clang++-14 || true)
    [[ -n "$cxx" ]] || return 1
    probe=$(mktemp -d)
    trap 'rm -rf "$probe"' RETURN
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
        >"$probe/probe.cpp"
    "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null
}

if links_fuzzer; then
    exit 0
fi
source "$(dirname "$0")/lib/apt.sh"
echo "Installing clang-14 and libclang-rt-14-dev for fuzzing"
apt_get update -qq
# Recommended packages included: clang's usual tools come with it.
apt_get install -y -qq clang-14 libclang-rt-14-dev
links_fuzzer || { echo "clang still cannot link libFuzzer" >&2; exit 1; }
