#!/usr/bin/env bash
# Installs what the browser tests need: Debian's chromium, a font, node, npm, SQLite's shell,
# Python's openpyxl and poppler's pdftotext (the tests read spreadsheets and printed reports
# back), each only when missing; every npm package pinned in package-lock.json (the test tools
# too), and the chart library's files copied into static/vendor/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(fonts-dejavu-core python3-openpyxl poppler-utils)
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

source scripts/lib/node.sh
install_node_packages tests
copy_chart_library
