#!/usr/bin/env bash
# Tests the Debian packages as a user gets them.
#  amd64: made from the build in build/ (stripped at packaging), checked with lintian, installed
#   with dpkg -i on this machine; /usr/bin/qel-sensors started from an empty folder must serve
#   the installed interface and drive the simulated sensor; the systemd unit passes
#   systemd-analyze verify and scores an exposure of 2.0 or less (systemd-analyze security); the
#   install makes a self-signed certificate and names it in qel.properties (once, and never
#   over the admin's own); a start as the unit makes it serves HTTPS with that certificate and
#   writes its history into /var/lib/qel-sensors; the unit's system call filter allows every
#   call the service made in both runs (strace); purge removes everything but that history. The installed manual page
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
    stop_all
    [[ -z ${simdir:-} ]] || rm -rf "$simdir"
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

# stop_all: ends what the test started and waits for it. A program that runs another (strace,
# runuser) has that one ended, so that it ends by itself after it (strace writing its summary).
stop_all() {
    local pid children
    for pid in "${pids[@]}"; do
        children=$(ps -o pid= --ppid "$pid" || true)
        kill ${children:-$pid} 2>/dev/null || true
    done
    wait "${pids[@]}" 2>/dev/null || true
    pids=()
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
        stop_all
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
    stop_all
}

# syscall_names NAME...: the system calls named, with each @group expanded, one a line.
syscall_names() {
    local item
    for item in "$@"; do
        if [[ $item == @* ]]; then
            # systemd-analyze prints the group's name, a comment, then its members indented.
            syscall_names $(systemd-analyze syscall-filter "$item" | sed -n '2,$ { /^ *#/d; s/^ *//p }')
        else
            echo "$item"
        fi
    done | sort -u
}

# unit_allowed_syscalls UNIT: what its SystemCallFilter= lines allow, in systemd's order: the
# first line (an allow list) starts the set, later ones add to it or (~) take from it.
unit_allowed_syscalls() {
    local line list allowed=""
    while IFS= read -r line; do
        list=${line#SystemCallFilter=}
        if [[ $list == "~"* ]]; then
            allowed=$(comm -23 <(echo "$allowed") <(syscall_names ${list#"~"}))
        else
            allowed=$(sort -u <(echo "$allowed") <(syscall_names $list) | sed '/^$/d')
        fi
    done < <(grep '^SystemCallFilter=' "$1")
    echo "$allowed"
}

# check_syscalls UNIT SUMMARY: every system call in strace's summary (-c) is one the unit allows.
# (No systemd runs here to start the unit under its filter, so the calls the service made as its
# user are compared with the filter instead.)
check_syscalls() {
    local used denied
    used=$(awk '$NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $NF != "syscall" { print $NF }' "$2" | sort -u)
    [[ $(wc -l <<<"$used") -gt 30 ]] || fail "strace saw almost no system calls: $used"
    denied=$(comm -23 <(echo "$used") <(unit_allowed_syscalls "$1"))
    [[ -z "$denied" ]] || fail "the unit's SystemCallFilter= refuses what the service uses: $denied"
    echo "the unit's system call filter allows all $(wc -l <<<"$used") calls the service made"
}

# check_exposure UNIT: systemd-analyze's exposure score of the unit is 2.0 or lower (where this
# systemd scores a unit file offline).
check_exposure() {
    local score
    if ! systemd-analyze security --offline=true "$1" >"$work/security.log" 2>&1; then
        echo "systemd-analyze security --offline is not available here: exposure not scored"
        return
    fi
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.log")
    [[ -n "$score" ]] || fail "no exposure score in systemd-analyze security's report"
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' ||
        fail "the unit's exposure is $score, above 2.0: $(grep '✗' "$work/security.log")"
    echo "the unit's exposure (systemd-analyze security): $score"
}

# check_certificate: the install made the package's self-signed pair, for this computer's name
# and localhost, its key for the service's group alone, and named it in qel.properties once.
check_certificate() {
    local tls=/etc/qel-sensors/tls conf=/etc/qel-sensors/qel.properties names name
    [[ -s $tls/cert.pem && -s $tls/key.pem ]] || fail "the install made no certificate"
    [[ "$(stat -c '%U:%G %a' "$tls" "$tls/key.pem" "$tls/cert.pem")" == \
        $'root:qel-sensors 750\nroot:qel-sensors 640\nroot:root 644' ]] ||
        fail "the certificate's owners and modes: $(stat -c '%n %U:%G %a' "$tls" "$tls"/*)"
    names=$(openssl x509 -in "$tls/cert.pem" -noout -ext subjectAltName)
    for name in "DNS:$(uname -n)" DNS:localhost "IP Address:127.0.0.1"; do
        [[ "$names, " == *"$name, "* ]] || fail "the certificate is not for $name: $names"
    done
    openssl x509 -in "$tls/cert.pem" -noout -checkend $((9 * 365 * 86400)) >/dev/null ||
        fail "the certificate ends within nine years"
    cmp -s <(openssl x509 -in "$tls/cert.pem" -noout -pubkey) \
        <(openssl pkey -in "$tls/key.pem" -pubout) || fail "the key is not the certificate's"
    [[ "$(grep -E '^tls_(certificate|key)=' "$conf")" == \
        "tls_certificate=$tls/cert.pem"$'\n'"tls_key=$tls/key.pem" ]] ||
        fail "qel.properties does not name the certificate once: $(grep -n tls_ "$conf")"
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
            check_exposure /lib/systemd/system/qel-sensors.service
            check_certificate
            # Installed again, the package makes no second certificate and names it no twice.
            fingerprint=$(openssl x509 -in /etc/qel-sensors/tls/cert.pem -noout -fingerprint)
            $sudo dpkg -i "$deb" >"$work/dpkg-reinstall.log" 2>&1 || fail "dpkg -i again failed"
            check_certificate
            [[ "$(openssl x509 -in /etc/qel-sensors/tls/cert.pem -noout -fingerprint)" == \
                "$fingerprint" ]] || fail "installed again, the package made a new certificate"
            echo "amd64: the install makes a self-signed certificate and names it, once"

            sim=("$root/build/qel-sensor-sim")
            end_to_end amd64 sensor /usr/bin/qel-sensors

            # As the unit starts it: its own user and groups (strace -u), in /var/lib/qel-sensors
            # with the conffile, so HTTPS with the certificate the install made (a build whose
            # server has no TLS yet, linking no libssl, serves plain HTTP: said, not failed),
            # driving a simulated sensor of that user's, for strace to count every system call
            # the unit's filter must allow.
            scheme=https secure=secure
            if ! readelf -d /usr/bin/qel-sensors | grep -q 'NEEDED.*libssl\.so'; then
                scheme=http secure=""
                echo "amd64: this build serves no HTTPS (it links no libssl): the certificate is not tried"
            fi
            export CURL_CA_BUNDLE=/etc/qel-sensors/tls/cert.pem
            simdir=$(mktemp -d)
            cp "$root/build/qel-sensor-sim" "$simdir/"
            $sudo chown -R qel-sensors "$simdir"
            (exec $sudo runuser -u qel-sensors -- "$simdir/qel-sensor-sim" --baud 9600 \
                --period-ms 300 --link "$simdir/sensor") </dev/null >"$work/unit-sim.log" 2>&1 &
            pids+=($!)
            port=$(free_port)
            echo "listen_port=$port" | $sudo tee -a /etc/qel-sensors/qel.properties >/dev/null
            (cd /var/lib/qel-sensors && exec $sudo strace -f -c -o "$work/strace-unit.txt" \
                -u qel-sensors /usr/bin/qel-sensors -nobrowser) </dev/null >"$work/unit.log" 2>&1 &
            pids+=($!)
            wait_for_http "$scheme://localhost:$port/health" 60 ||
                fail "the service as its user did not answer over $scheme"
            unit_url="$scheme://localhost:$port"
            [[ "$(curl -sf --max-time 30 "$unit_url/v1.0/getComPorts")" == \[*\] ]] ||
                fail "getComPorts over $scheme"
            for _ in $(seq 300); do
                [[ -L "$simdir/sensor" ]] && break
                sleep 0.1
            done
            reply=$(curl -s --max-time 90 -H 'Content-Type: application/json' \
                -d "{\"port\": \"$simdir/sensor\"}" "$unit_url/v1.0/connectSerial")
            [[ "$reply" == 1 ]] || fail "the service as its user: connectSerial gave $reply"
            curl -sf -o /dev/null --max-time 30 "$unit_url/v1.0/startScan" || fail "startScan"
            for _ in $(seq 120); do
                latest=$(curl -sf --max-time 30 "$unit_url/v1.0/getLatestData" || true)
                [[ "$latest" == *'\"pH\"'* ]] && break
                sleep 0.5
            done
            [[ "$latest" == *'\"pH\"'* ]] || fail "the service as its user: no measurement: $latest"
            # The manual's way to make the first account, beside the running service.
            (cd /var/lib/qel-sensors && printf 'lab-password-1\nlab-password-1\n' |
                $sudo runuser -u qel-sensors -- /usr/bin/qel-sensors --add-user lab-admin --role admin) \
                >"$work/add-user.log" 2>&1 || fail "--add-user as the service's user"
            reply=$(curl -s -i --max-time 30 -H 'Content-Type: application/json' \
                -d '{"name": "lab-admin", "password": "lab-password-1"}' \
                "$scheme://localhost:$port/v1.1/login")
            grep -q '"role": *"admin"' <<<"$reply" &&
                grep -qi "^set-cookie: qel_session=.*$secure" <<<"$reply" ||
                fail "no sign-in with the account --add-user made: $reply"
            unset CURL_CA_BUNDLE
            echo "amd64: as its user the service serves $scheme and drives the sensor;" \
                "--add-user makes an account to sign in with"
            stop_all
            rm -rf "$simdir"
            [[ -s /var/lib/qel-sensors/qel-data.sqlite ]] || fail "no history in /var/lib/qel-sensors"
            check_syscalls /lib/systemd/system/qel-sensors.service "$work/strace-unit.txt"

            # A certificate the admin names is theirs: installed again, the package makes none.
            $sudo sed -i -e 's|^tls_certificate=.*|tls_certificate=/etc/ssl/lab.crt|' \
                -e 's|^tls_key=.*|tls_key=/etc/ssl/private/lab.key|' /etc/qel-sensors/qel.properties
            $sudo rm /etc/qel-sensors/tls/cert.pem /etc/qel-sensors/tls/key.pem
            $sudo dpkg -i "$deb" >"$work/dpkg-reinstall.log" 2>&1 || fail "dpkg -i again failed"
            [[ ! -e /etc/qel-sensors/tls/cert.pem ]] ||
                fail "the package made a certificate where the admin names their own"
            [[ "$(grep -E '^tls_' /etc/qel-sensors/qel.properties)" == \
                $'tls_certificate=/etc/ssl/lab.crt\ntls_key=/etc/ssl/private/lab.key' ]] ||
                fail "installed again, the package changed the admin's certificate settings"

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
