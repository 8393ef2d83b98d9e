#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium, a font, node, npm and SQLite's shell
# (each only when missing), every npm package pinned in package-lock.json (the test tools too),
# and the chart library's files copied into static/vendor/ (by scripts/setup.sh). Safe to run
# again.
set -euo pipefail
cd "$(dirname "$0")/.."

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
[[ -x /usr/bin/chromium ]] || missing+=(chromium)
installed fonts-dejavu-core || missing+=(fonts-dejavu-core)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
    echo "warning: node $(node --version) is older than the browser tests need (20 or later)" >&2
fi

# The test tools join the interface's packages (scripts/setup.sh); npm ci starts from scratch,
# so it runs only when they are missing or the lock file changed since the last full install.
stamp=node_modules/.qel-lock-stamp-tests
if [[ ! -f "$stamp" || ! -d node_modules/playwright-core ]] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
    cp package-lock.json node_modules/.qel-lock-stamp
fi

# The chart library's files into static/vendor/, with the rest of the service's set-up.
./scripts/setup.sh
