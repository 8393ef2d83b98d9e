#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium, a font, node, npm and SQLite's shell
# (each only when missing), every npm package pinned in package-lock.json (the test tools too),
# and the chart library's files copied into static/vendor/ (by scripts/setup.sh). Safe to run
# again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(fonts-dejavu-core)
[[ -x /usr/bin/chromium ]] || packages+=(chromium)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
command -v sqlite3 >/dev/null 2>&1 || packages+=(sqlite3)
source scripts/lib/apt.sh
install_missing "${packages[@]}"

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
