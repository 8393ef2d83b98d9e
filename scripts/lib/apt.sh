# Debian's packages for the set-up scripts, with sudo when not root. Sourced, not run.

apt_sudo=""
[[ $(id -u) -ne 0 ]] && apt_sudo="sudo"

# apt-get without questions. Other set-up steps may hold the package lock for a while.
apt_get() {
    DEBIAN_FRONTEND=noninteractive $apt_sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}

package_installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs the packages named, without their recommendations; nothing when none are named.
install_packages() {
    (($#)) || return 0
    echo "Installing: $*"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "$@"
}

# Installs those of the packages named that are not installed yet.
install_missing() {
    local missing=() package
    for package in "$@"; do
        package_installed "$package" || missing+=("$package")
    done
    install_packages "${missing[@]}"
}
