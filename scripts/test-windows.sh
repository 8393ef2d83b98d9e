#!/usr/bin/env bash
# Tests the Windows program under Wine: its unit tests through CTest, then end to end: the
# simulated sensor on a Linux pseudo-terminal, registered to Wine as COM5, the Windows service
# under Wine, and curl on Linux driving it through the API; then the installer (silent install,
# start from the Start-menu shortcut, silent uninstall). Builds what is missing or stale first.
#   QEL_LINUX_BUILD  Linux build folder holding qel-sensor-sim and qel-sensors (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux_build=${QEL_LINUX_BUILD:-build}

./scripts/build-windows.sh
# The Linux service is brought up to date too: the test compares its answers with Windows'.
if [[ ! -f "$linux_build/CMakeCache.txt" ]]; then
    source scripts/lib/ccache.sh
    compiler_launcher CXX
    cmake -S . -B "$linux_build" "${launcher[@]}" >/dev/null
fi
cmake --build "$linux_build" -j"$(nproc)" --target qel-sensor-sim qel-sensors

wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$root/build-win/wine WINEDEBUG=-all
work=$root/build-win/e2e
sim_pid=""
linux_pid=""

start_wine() {
    # Started on their own, with their output dropped: the first Wine process's output would
    # otherwise stay open in the wineserver and hold up every test.
    "$wineserver" -p >/dev/null 2>&1 || true  # one may be running already
    "$wine" wineboot >/dev/null 2>&1 || fail "wineboot failed"
}

stop_wine() {
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
}

cleanup() {
    # The Windows side ends first: a pty that closes under Wine's open port floods its log.
    stop_wine
    [[ -n "$linux_pid" ]] && kill "$linux_pid" 2>/dev/null && wait "$linux_pid" 2>/dev/null
    [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    true
}
trap cleanup EXIT

source scripts/lib/e2e.sh

echo "== Windows unit tests under Wine"
start_wine
# No second try: a test that hangs or fails once fails the suite.
ctest --test-dir build-win --output-on-failure -j"$(nproc)" --timeout 120

echo "== Windows end-to-end test under Wine (simulated sensor as COM5)"
rm -rf "$work"
mkdir -p "$work"

# api METHOD PATH [BODY]: sets `reply` to the body; fails the test on anything but 200.
reply=""
api() {
    local method=$1 path=$2 body=${3:-} status
    local args=(-s -o "$work/reply" -w '%{http_code}' --max-time 90 -X "$method")
    [[ -n "$body" ]] && args+=(-H 'Content-Type: application/json' -d "$body")
    status=$(curl "${args[@]}" "http://127.0.0.1:$port$path") || true
    reply=$(cat "$work/reply" 2>/dev/null || true)
    [[ "$status" == 200 ]] || fail "$method $path gave status $status: $reply"
}

expect_eq() {
    [[ "$2" == "$3" ]] || fail "$1: expected '$3', got '$2'"
}

# The pty's number changes from run to run; Wine is pointed at a link that stays.
link=$work/com5
"$root/$linux_build/qel-sensor-sim" --baud 9600 --period-ms 300 --link "$link" \
    </dev/null >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
    [[ -L "$link" ]] && break
    sleep 0.1
done
[[ -L "$link" ]] || fail "the simulator made no pty link"

# Wine lists a COM port of its registry only after a restart of the wineserver.
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$link" /f >/dev/null 2>&1 ||
    fail "cannot register COM5 with Wine"
stop_wine
start_wine

# start_service FOLDER [PROPERTY...]: the Windows service, from FOLDER holding `static` and
# qel.properties, as a user starts it.
start_service() {
    local folder=$1
    shift
    mkdir -p "$folder"
    ln -sfn "$root/static" "$folder/static"
    {
        echo "listen_port=$port"
        for line in "$@"; do echo "$line"; done
    } >"$folder/qel.properties"
    (cd "$folder" && exec "$wine" "$root/build-win/qel-sensors.exe" -nobrowser) \
        </dev/null >"$folder.log" 2>&1 &
    wait_for_http "http://127.0.0.1:$port/health" || fail "the Windows service did not answer"
}

# 1. A fixed rate: connect, scan, read the measurements back.
port=$(free_port)
start_service "$work/fixed" baud_rate=9600 mqtt_broker=mqtt://127.0.0.1:1883 \
    smtp_server=127.0.0.1 smtp_to=lab@example.org
grep -q "MQTT is off: mqtt_broker is set, but MQTT is not available in this build" "$work/fixed.log" ||
    fail "the Windows program did not say that MQTT is off"
grep -q "Mail is off: smtp_server is set, but mail is not available in this build" "$work/fixed.log" ||
    fail "the Windows program did not say that mail is off"

api GET /v1.0/getComPorts
[[ "$reply" == *'"COM5"'* ]] || fail "COM5 is not listed: $reply"
api GET /v1.0/getComPort
expect_eq "port before connecting" "$reply" '""'
api POST /v1.0/connectSerial '{"port": "COM5"}'
expect_eq "connectSerial" "$reply" 1
api GET /v1.0/getComPort
expect_eq "port after connecting" "$reply" '"COM5"'
api GET /v1.0/startScan

latest=""
for _ in $(seq 60); do
    api GET /v1.0/getLatestData
    latest=$reply
    [[ "$latest" != '"\"No Data Reported\""' ]] && break
    sleep 0.5
done
[[ "$latest" == *'\"pH\": 8.'* && "$latest" == *'\"Salinity\": 35.1'* &&
    "$latest" == *'\"Conductivity\": 52.7'* ]] || fail "unexpected latest data: $latest"
api GET /metrics
[[ "$reply" == *$'\nqel_link_open 1\n'* && "$reply" == *$'\nqel_ph 8.'* ]] ||
    fail "unexpected metrics: $reply"

# Every sentence the simulator sent, in order, with no byte lost on the way: sentence i has
# pH 8.00 + (i % 50) / 100 and temperature 12.0 + (i % 10) / 10.
sleep 2.5
api GET /v1.0/getChartData
chart=$reply
ph=$(sed -n 's/.*\\"pH\\": \[\([^]]*\)\].*/\1/p' <<<"$chart")
temperature=$(sed -n 's/.*\\"Temperature\\": \[\([^]]*\)\].*/\1/p' <<<"$chart")
count=$(tr ',' '\n' <<<"$ph" | grep -c .)
((count >= 3)) || fail "too few measurements: $chart"
expected_ph=$(awk -v n="$count" 'BEGIN {
    for (i = 0; i < n; i++) {
        v = 800 + i % 50; s = sprintf("%d.%02d", v / 100, v % 100); sub(/0$/, "", s)
        printf "%s%s", (i ? ", " : ""), s
    } }')
expected_temperature=$(awk -v n="$count" 'BEGIN {
    for (i = 0; i < n; i++) printf "%s12.%d", (i ? ", " : ""), i % 10 }')
expect_eq "pH series" "$ph" "$expected_ph"
expect_eq "temperature series" "$temperature" "$expected_temperature"

api GET /v1.0/getSensorOutput
[[ "$reply" == '"Connected!'* && "$reply" == *'Scan started'* ]] ||
    fail "unexpected sensor output: ${reply:0:300}"
api GET /v1.0/getSensorVersion
[[ "$reply" == *'"Serial Number": "12345"'* ]] || fail "unexpected version: $reply"
api GET /v1.0/stopScan
sleep 0.5
grep -q '^RXBAD' "$work/sim.log" && fail "the simulator heard bytes at a wrong rate"
grep -q '^RX [0-9]* start\\r$' "$work/sim.log" || fail "the simulator never heard 'start'"

# The API answers as the Linux service does.
linux_port=$(free_port)
mkdir -p "$work/linux"
ln -sfn "$root/static" "$work/linux/static"
echo "listen_port=$linux_port" >"$work/linux/qel.properties"
(cd "$work/linux" && exec "$root/$linux_build/qel-sensors" -nobrowser) \
    </dev/null >"$work/linux.log" 2>&1 &
linux_pid=$!
wait_for_http "http://127.0.0.1:$linux_port/health" || fail "the Linux service did not answer"
for path in /openapi.json /v1.0/nothing /index.html /v1.0/getDataFile; do
    windows_answer=$(curl -s -i --max-time 10 "http://127.0.0.1:$port$path" |
        tr -d '\r' | grep -iv '^\(date\|keep-alive\|connection\):')
    linux_answer=$(curl -s -i --max-time 10 "http://127.0.0.1:$linux_port$path" |
        tr -d '\r' | grep -iv '^\(date\|keep-alive\|connection\):')
    expect_eq "answer to $path" "$windows_answer" "$linux_answer"
done
kill "$linux_pid" && wait "$linux_pid" 2>/dev/null || true
linux_pid=""

# 2. No fixed rate: the service finds the simulator's rate through Wine's serial port.
stop_wine
start_wine
port=$(free_port)
start_service "$work/detected"
api POST /v1.0/connectSerial '{"port": "COM5"}'
expect_eq "connectSerial with detection" "$reply" 1
api GET /health
[[ "$reply" == *'"baud_rate":9600'* ]] || fail "rate not detected: $reply"

# 3. The installer: a silent install, the service started as the Start-menu shortcut starts it,
# a silent uninstall that leaves the user's data folder alone.
echo "== Windows installer under Wine"
stop_wine
packaging/build-windows-packages.sh build-win "$work/dist" >"$work/packaging.log"
installer=$(ls "$work"/dist/*-setup.exe)
# No menu entries or browser windows on this machine from the Wine side.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winebrowser.exe=d"
start_wine
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
windows_env() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
program_files=$(unix_path "$(windows_env ProgramFiles)")
program_data=$(unix_path "$(windows_env ProgramData)")
data=$(unix_path "$(windows_env LOCALAPPDATA)")/QEL\ Sensors
install_dir="$program_files/QEL Sensors"
shortcut="$program_data/Microsoft/Windows/Start Menu/Programs/QEL Sensors.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QEL Sensors'
rm -rf "$install_dir" "$data"

"$wine" "$installer" /S >"$work/install.log" 2>&1 || fail "the silent install failed"
for file in qel-sensors.exe qel-sensors.cmd qel.properties README.md static/index.html \
    static/vendor/uPlot.esm.js uninstall.exe; do
    [[ -s "$install_dir/$file" ]] || fail "the installer put no $file into Program Files"
done
[[ -s "$shortcut" ]] || fail "no Start-menu shortcut"
"$wine" reg query "$uninstall_key" /v UninstallString >"$work/reg.log" 2>&1 ||
    fail "no entry in Apps & features"

# The user's settings are kept: the start script copies the example only when there is none.
mkdir -p "$data"
port=$(free_port)
printf 'listen_port=%s\r\nbaud_rate=9600\r\n' "$port" >"$data/qel.properties"
"$wine" start /unix "$shortcut" </dev/null >"$work/shortcut.log" 2>&1 ||
    fail "the shortcut did not start"
wait_for_http "http://127.0.0.1:$port/health" || fail "the installed service did not answer"
curl -s --max-time 10 "http://127.0.0.1:$port/" | cmp -s - static/index.html ||
    fail "the installed service does not serve the interface"
api POST /v1.0/connectSerial '{"port": "COM5"}'
expect_eq "connectSerial to the installed service" "$reply" 1
api GET /v1.0/getComPort
expect_eq "port of the installed service" "$reply" '"COM5"'
[[ -s "$data/qel-data.sqlite" ]] || fail "no history file in the data folder"
grep -q "listen_port=$port" "$data/qel.properties" || fail "the user's settings were replaced"

# The uninstaller runs a copy of itself and returns at once: wait for its work.
stop_wine
start_wine
"$wine" "$install_dir/uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the silent uninstall failed"
for _ in $(seq 300); do
    [[ -e "$install_dir" || -e "$shortcut" ]] || break
    sleep 0.2
done
[[ ! -e "$install_dir" ]] || fail "the uninstaller left $install_dir"
[[ ! -e "$shortcut" ]] || fail "the uninstaller left the shortcut"
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 && fail "the Apps & features entry stayed"
[[ -s "$data/qel-data.sqlite" && -s "$data/qel.properties" ]] ||
    fail "the uninstaller touched the user's data folder"
rm -rf "$data"

# The Windows service ends before the simulator.
stop_wine
kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "test-windows: end-to-end tests passed"
