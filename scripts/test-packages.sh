#!/usr/bin/env bash
# Tests the Debian packages as a user gets them.
#  amd64: made from the build in build/ (stripped at packaging), checked with lintian, installed
#   with dpkg -i on this machine; /usr/bin/qel-sensors started from an empty folder must serve
#   the installed interface and drive the simulated sensor; the systemd unit passes
#   systemd-analyze verify; a start as the unit makes it writes its history into
#   /var/lib/qel-sensors; purge removes everything but that history. The installed manual page
#   and the README's install lines name the build's version (CMake's project version).
#  arm64: cross-built into build-arm64/ (the service and the unit tests only);
#   the unit tests and the end-to-end test run under qemu user emulation, the latter on the
#   program unpacked from the arm64 package, with the simulated sensor. Debian 12's qemu-user
#   passes on no termios2, so there the service sets only standard rates (plain termios): the
#   unit tests that set others are left out, and the end-to-end test gives the rate.
# Needs root for dpkg -i (sudo otherwise). The packages are left in build-packages/.
#   QEL_PACKAGE_ARCHS  which architectures (default: "amd64 arm64")
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
archs=(${QEL_PACKAGE_ARCHS:-amd64 arm64})
out=$root/build-packages
work=$out/e2e
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"

./scripts/setup-packages.sh
rm -rf "$work"
mkdir -p "$work"

pids=()
installed=false
made_user=false
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    if $installed; then $sudo dpkg --purge qel-sensors >/dev/null 2>&1 || true; fi
    if $made_user; then
        $sudo rm -rf /var/lib/qel-sensors
        $sudo deluser --system --quiet qel-sensors >/dev/null 2>&1 || true
    fi
    true
}
trap cleanup EXIT

source scripts/lib/e2e.sh
source scripts/lib/ccache.sh
compiler_launcher CXX

# get PORT PATH: the body; fails the test on anything but 200.
get() {
    local status
    status=$(curl -s -o "$work/reply" -w '%{http_code}' --max-time 90 "http://127.0.0.1:$1$2") || true
    [[ "$status" == 200 ]] || fail "GET $2 gave status $status: $(cat "$work/reply" 2>/dev/null)"
    cat "$work/reply"
}

# end_to_end NAME SENSOR SERVICE... : the service (a command, maybe under qemu) started from an
# empty folder: the installed interface and the API answer. With SENSOR "sensor", the simulated
# sensor ($sim) is connected on a pseudo-terminal and measurements must arrive.
end_to_end() {
    local name=$1 sensor=$2 port link folder reply latest
    shift 2
    folder=$work/$name
    link=$work/$name-sensor
    mkdir -p "$folder"
    if [[ $sensor == sensor ]]; then
        "${sim[@]}" --baud 9600 --period-ms 300 --link "$link" </dev/null >"$work/$name-sim.log" 2>&1 &
        pids+=($!)
        for _ in $(seq 300); do
            [[ -L "$link" ]] && break
            sleep 0.1
        done
        [[ -L "$link" ]] || fail "$name: the simulator made no pty link"
    fi
    port=$(free_port)
    printf 'listen_port=%s\n%s' "$port" "${extra_properties:-}" >"$folder/qel.properties"
    (cd "$folder" && exec "$@" -nobrowser) </dev/null >"$work/$name.log" 2>&1 &
    pids+=($!)
    wait_for_http "http://127.0.0.1:$port/health" 60 || fail "$name: the service did not answer"

    get "$port" / >"$work/index.html"
    cmp -s "$work/index.html" "$root/static/index.html" || fail "$name: / is not the interface"
    get "$port" /vendor/uPlot.esm.js | cmp -s - "$root/static/vendor/uPlot.esm.js" ||
        fail "$name: the chart library is not served"
    [[ "$(get "$port" /v1.0/getComPorts)" == \[*\] ]] || fail "$name: getComPorts is no array"
    if [[ $sensor != sensor ]]; then
        [[ "$(get "$port" /health)" == *'"status":"fail"'* ]] || fail "$name: health without a link"
        echo "$name: interface and API answer"
        kill "${pids[@]}" 2>/dev/null || true
        wait "${pids[@]}" 2>/dev/null || true
        pids=()
        return
    fi
    reply=$(curl -s --max-time 90 -H 'Content-Type: application/json' \
        -d "{\"port\": \"$link\"}" "http://127.0.0.1:$port/v1.0/connectSerial")
    [[ "$reply" == 1 ]] || fail "$name: connectSerial gave $reply"
    get "$port" /v1.0/startScan >/dev/null
    for _ in $(seq 120); do
        latest=$(get "$port" /v1.0/getLatestData)
        [[ "$latest" == *'\"pH\"'* ]] && break
        sleep 0.5
    done
    [[ "$latest" == *'\"pH\": 8.'* ]] || fail "$name: no measurement: $latest"
    [[ "$(get "$port" /health)" == *'"status":"pass"'* ]] || fail "$name: health is not pass"
    echo "$name: interface and API answer, measurements arrive"
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    pids=()
}

check_lintian() {
    # Errors and warnings fail the test; the rest is shown.
    local report
    report=$(lintian --fail-on error,warning "$1" 2>&1) ||
        fail "lintian on $(basename "$1"):"$'\n'"$report"
    report=$(grep -v "running with root privileges" <<<"$report" || true)
    [[ -z "$report" ]] || echo "$report"
}

# check_readme_names VERSION: the README's install lines name the files that this version's
# packages have, and no other version.
check_readme_names() {
    local name named
    for name in "qel-sensors_$1_amd64.deb" "qel-sensors_$1_arm64.deb" \
        "qel-sensors-$1-windows-x64-setup.exe" "qel-sensors-$1-windows-x64.zip"; do
        grep -qF "$name" README.md || fail "README.md does not name $name"
    done
    named=$(grep -oE 'qel-sensors[_-][0-9]+\.[0-9]+\.[0-9]+' README.md | sort -u |
        grep -vxE "qel-sensors[_-]${1//./\\.}" || true)
    [[ -z "$named" ]] || fail "README.md names another version: $named"
}

for arch in "${archs[@]}"; do
    case $arch in
        amd64)
            echo "== amd64 package"
            # The package is made from build/, brought up to date with these sources first.
            if [[ -f build/CMakeCache.txt ]]; then
                cmake --build build -j"$(nproc)" --target qel-sensors qel-sensor-sim
            else
                ./scripts/build.sh --service
            fi
            deb=$(packaging/build-deb.sh amd64 build "$out")
            check_lintian "$deb"
            version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
            check_readme_names "$version"

            # The test installs and purges the package: a copy in real use is left alone.
            if dpkg-query -W -f='${Status}' qel-sensors 2>/dev/null | grep -q "ok installed"; then
                fail "qel-sensors is installed on this machine; remove it to run this test"
            fi
            getent passwd qel-sensors >/dev/null || made_user=true
            installed=true
            $sudo dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || fail "dpkg -i failed"
            id -nG qel-sensors | grep -qw dialout || fail "the service user is not in dialout"
            [[ "$(/usr/bin/qel-sensors --version 2>/dev/null)" == \
                "$(build/qel-sensors --version 2>/dev/null)" ]] ||
                fail "installed --version differs"
            [[ "$(/usr/bin/qel-sensors --version 2>/dev/null)" == "qel-sensors $version"* ]] ||
                fail "--version does not name $version"
            [[ "$(zcat /usr/share/man/man1/qel-sensors.1.gz | sed -n 1p)" == \
                *"\"qel-sensors $version\""* ]] || fail "the manual page does not name $version"
            systemd-analyze verify /lib/systemd/system/qel-sensors.service \
                >"$work/verify.log" 2>&1 || fail "systemd-analyze verify"
            sim=("$root/build/qel-sensor-sim")
            end_to_end amd64 sensor /usr/bin/qel-sensors

            # As the unit starts it: its own user, in /var/lib/qel-sensors with the conffile.
            port=$(free_port)
            echo "listen_port=$port" | $sudo tee -a /etc/qel-sensors/qel.properties >/dev/null
            (cd /var/lib/qel-sensors && exec $sudo runuser -u qel-sensors -g qel-sensors -- \
                /usr/bin/qel-sensors -nobrowser) </dev/null >"$work/unit.log" 2>&1 &
            pids+=($!)
            wait_for_http "http://127.0.0.1:$port/health" 60 || fail "the service as its user did not start"
            get "$port" /v1.0/getLatestData >/dev/null
            kill "${pids[@]}"; wait "${pids[@]}" 2>/dev/null || true
            pids=()
            [[ -s /var/lib/qel-sensors/qel-data.sqlite ]] || fail "no history in /var/lib/qel-sensors"

            $sudo dpkg --purge qel-sensors >"$work/dpkg-purge.log" 2>&1 || fail "dpkg --purge failed"
            installed=false
            for gone in /usr/bin/qel-sensors /usr/share/qel-sensors /etc/qel-sensors \
                /lib/systemd/system/qel-sensors.service /usr/share/doc/qel-sensors \
                /var/lib/qel-sensors/qel.properties \
                /etc/systemd/system/multi-user.target.wants/qel-sensors.service; do
                [[ ! -e "$gone" && ! -L "$gone" ]] || fail "purge left $gone"
            done
            [[ -s /var/lib/qel-sensors/qel-data.sqlite ]] || fail "purge removed the history"
            echo "amd64: installs, runs, verifies and purges cleanly; the history stays"
            ;;
        arm64)
            echo "== arm64 cross build, tests under qemu, package"
            cmake -S . -B build-arm64 --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
                -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
            cmake --build build-arm64 -j"$(nproc)" --target qel-sensors qel-unit-tests
            # One process for all: qemu starts slowly. Debian 12's qemu-user lacks the termios2
            # calls that set any line rate, and these tests set rates such as 14400 that plain
            # termios cannot, so they run only on real arm64 machines.
            qemu-aarch64 build-arm64/tests/qel-unit-tests --gtest_brief=1 \
                --gtest_filter='-serial_link.*:link_exchange_test.*:reader_test.each_drain_*' ||
                fail "arm64 unit tests under qemu"
            deb=$(packaging/build-deb.sh arm64 build-arm64 "$out")
            check_lintian "$deb"
            rm -rf "$work/arm64-root"
            dpkg-deb -x "$deb" "$work/arm64-root"
            qemu=(qemu-aarch64)
            [[ "$("${qemu[@]}" "$work/arm64-root/usr/bin/qel-sensors" --version 2>/dev/null)" == qel-sensors\ * ]] ||
                fail "arm64 --version"
            # The simulated sensor runs natively on its side of the pty. Under qemu-user the
            # service sets the line rate through plain termios, which knows only the standard
            # rates, so the rate is given rather than detected.
            sim=("$root/build/qel-sensor-sim")
            extra_properties=$'baud_rate=9600\n'
            end_to_end arm64 sensor "${qemu[@]}" "$work/arm64-root/usr/bin/qel-sensors"
            extra_properties=""
            ;;
        *) fail "unknown architecture $arch" ;;
    esac
done
echo "test-packages: passed"
