#!/usr/bin/env bash
# Makes sure the Debian packages that building and testing need are installed.
# As root it installs the missing ones; otherwise it prints the exact
# apt-get line and fails. Sourced by the quick-start scripts.
set -euo pipefail

DESPECKLE_PACKAGES=(g++ cmake ninja-build libgtest-dev libbenchmark-dev)

despeckle_missing_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[@]:-}"
}

despeckle_ensure_packages() {
    local missing
    missing=$(despeckle_missing_packages "$@")
    if [ -z "$missing" ]; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing missing packages: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >/dev/null
        # shellcheck disable=SC2086
        apt-get install -y -q $missing >/dev/null
    else
        echo "Missing build dependencies. Install them with:"
        echo "  sudo apt-get install -y $missing"
        exit 1
    fi
}
