#!/usr/bin/env bash
# The long fuzz run: every target for 30 minutes (QEL_FUZZ_SECONDS to change it), two at a time
# unless QEL_FUZZ_JOBS says otherwise. Inputs found are kept in build-fuzz/fuzz/work, so a later
# run goes on from them.
#   scripts/fuzz-long.sh
#   QEL_FUZZ_SECONDS=7200 QEL_FUZZ_TARGETS="parser lines" scripts/fuzz-long.sh
set -euo pipefail
export QEL_FUZZ_SECONDS=${QEL_FUZZ_SECONDS:-1800}
export QEL_FUZZ_JOBS=${QEL_FUZZ_JOBS:-2}
exec "$(dirname "$0")/test-fuzz.sh"
