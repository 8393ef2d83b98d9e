# ccache as the compiler launcher of the builds the scripts configure. Sourced, not run.

# compiler_launcher LANGUAGE...: sets `launcher` to the CMake arguments that put ccache in front
# of the compilers of those languages (CXX, C) when it is installed, and that clear them when it
# is not, so a build folder configured while ccache was there still builds without it.
compiler_launcher() {
    local tool="" language
    command -v ccache >/dev/null 2>&1 && tool=ccache
    launcher=()
    for language in "$@"; do
        launcher+=("-DCMAKE_${language}_COMPILER_LAUNCHER=$tool")
    done
}

# Paths inside the repository are hashed relative to it, so another checkout or worktree of the
# same sources hits the same cache entries (builds without debug information, that is: those
# with it record their own folder).
if [[ -z "${CCACHE_BASEDIR:-}" ]]; then
    CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    export CCACHE_BASEDIR
fi
