# The interface's npm packages, pinned in package-lock.json, and the chart library's files in
# static/vendor/ (git-ignored). For the set-up scripts; sourced from the repository root, not run.

# npm ci starts from scratch, so it runs only when the lock file changed since the last install of
# the same kind. A stamp per kind: the interface's packages alone, or with the test tools too.
node_stamp=node_modules/.qel-lock-stamp
node_tests_stamp=node_modules/.qel-lock-stamp-tests

# install_node_packages service|tests: the interface's packages (the chart library), or those and
# the browser tests' tools. The second includes the first.
install_node_packages() {
    if cmp -s package-lock.json "$node_tests_stamp" && [[ -d node_modules/playwright-core ]]; then
        return
    fi
    case $1 in
        service)
            cmp -s package-lock.json "$node_stamp" && [[ -d node_modules/uplot ]] && return
            npm ci --omit=dev --no-audit --no-fund --loglevel=error
            # That install removed the test tools, if there were any.
            rm -f "$node_tests_stamp"
            ;;
        tests)
            npm ci --no-audit --no-fund --loglevel=error
            cp package-lock.json "$node_tests_stamp"
            ;;
        *) echo "install_node_packages: service or tests, not '$1'" >&2; return 2 ;;
    esac
    cp package-lock.json "$node_stamp"
}

# The chart library's files into static/vendor/, where the service serves them from.
copy_chart_library() {
    local source target
    mkdir -p static/vendor
    for source in dist/uPlot.esm.js dist/uPlot.min.css LICENSE; do
        target="static/vendor/$(basename "$source")"
        cmp -s "node_modules/uplot/$source" "$target" 2>/dev/null ||
            cp "node_modules/uplot/$source" "$target"
    done
}
