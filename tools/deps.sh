#!/usr/bin/env bash
# Makes sure that the Debian packages a build needs are installed. Sourced by
# the quick-start scripts, which call despeckle_ensure_packages with the
# packages of their task. As root the missing packages are installed;
# otherwise the exact apt-get line is printed and the script stops.
set -euo pipefail

# Building the tool alone (libgdal-dev: GeoTIFF and other rasters, --gdal and
# --float).
DESPECKLE_TOOL_PACKAGES=(g++ cmake ninja-build libgdal-dev)
# Building the Python package besides (tools/run_sample.sh builds it when
# these are there), and installing it with pip into a virtual environment.
DESPECKLE_PYTHON_PACKAGES=(pybind11-dev python3-dev python3-numpy python3-venv python3-pip
                           python3-setuptools python3-wheel)
# Building and running the tests (the benchmarks are built too, to keep them
# compiling); clang and its runtime libraries build the fuzz targets; the
# Python package and its tests need pybind11, NumPy, pytest, xarray, Dask and
# rioxarray (with rasterio, which reads the command line's GeoTIFFs); the
# quality guard test takes its natural scenes from scikit-image's data; h5py
# makes the HDF5 files of the GDAL access tests; venv, pip, setuptools and
# wheel install the package into a virtual environment (Python.pip_install).
DESPECKLE_TEST_PACKAGES=(g++ cmake ninja-build libgdal-dev libgtest-dev libbenchmark-dev clang
                         libclang-rt-14-dev pybind11-dev python3-dev python3-numpy
                         python3-pytest python3-xarray python3-dask python3-distributed
                         python3-rioxarray python3-rasterio python3-skimage python3-h5py
                         python3-venv python3-pip python3-setuptools python3-wheel)
# Everything, for scripts that build all targets.
DESPECKLE_PACKAGES=("${DESPECKLE_TEST_PACKAGES[@]}")

# Prints the packages among "$@" that dpkg does not report as installed.
despeckle_missing_packages() {
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            printf '%s\n' "$pkg"
        fi
    done
}

despeckle_ensure_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "Note: not a Debian system; make sure these are installed: $*" >&2
        return 0
    fi
    local missing
    missing=$(despeckle_missing_packages "$@" | tr '\n' ' ')
    missing=${missing% }
    if [ -z "$missing" ]; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing missing Debian packages: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >/dev/null
        # shellcheck disable=SC2086  # one word per package
        apt-get install -y -q --no-install-recommends $missing >/dev/null
    else
        echo "Missing Debian packages: $missing" >&2
        echo "Install them as root (for example with sudo), then run this again:" >&2
        echo "  apt-get install -y --no-install-recommends $missing" >&2
        exit 1
    fi
}

# Parallel jobs for building and testing; DESPECKLE_JOBS overrides.
despeckle_jobs() {
    echo "${DESPECKLE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}
