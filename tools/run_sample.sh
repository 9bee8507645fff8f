#!/usr/bin/env bash
# Builds despeckle and filters the sample scene shipped in data/. The result
# is written to data/sample.bmp_TANOVEX/sample.bmp_T1.bmp. Where Debian's
# /usr/bin/python3 with NumPy and pybind11 is there (as root: installed), the
# Python package is built too, and how to import it is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
despeckle_ensure_packages "${DESPECKLE_TOOL_PACKAGES[@]}"

# The Python package's packages: installed as root, otherwise only noted, so
# that the tool is built either way.
if command -v dpkg-query >/dev/null 2>&1; then
    missing_python=$(despeckle_missing_packages "${DESPECKLE_PYTHON_PACKAGES[@]}" | tr '\n' ' ')
    missing_python=${missing_python% }
    if [ -n "$missing_python" ]; then
        if [ "$(id -u)" -eq 0 ]; then
            despeckle_ensure_packages "${DESPECKLE_PYTHON_PACKAGES[@]}"
        else
            echo "Note: the Python package needs: $missing_python" >&2
            echo "  (apt-get install -y --no-install-recommends $missing_python)" >&2
        fi
    fi
fi

if [ ! -f data/sample.bmp ]; then
    echo "Error: data/sample.bmp is missing from this checkout!" >&2
    exit 1
fi

# A build of the tool alone, apart from the test build in build/, so that
# neither reconfigures the other. -U: the Python package's choice is made
# afresh from what is installed now, not kept from an earlier run.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DDESPECKLE_BUILD_TESTS=OFF -DDESPECKLE_BUILD_BENCH=OFF \
    -DPython3_EXECUTABLE=/usr/bin/python3 -UDESPECKLE_BUILD_PYTHON >/dev/null
targets=(despeckle)
with_python=false
if grep -q '^DESPECKLE_BUILD_PYTHON:BOOL=ON$' build-release/CMakeCache.txt; then
    targets+=(_despeckle)
    with_python=true
fi
cmake --build build-release --target "${targets[@]}" -j "$(despeckle_jobs)"

./build-release/despeckle data/sample.bmp 2 0.4 0.75 1.25 15 5 1
echo "Result: data/sample.bmp_TANOVEX/sample.bmp_T1.bmp"

if $with_python; then
    echo
    echo "Python package built in build-release/python; to import it from there:"
    echo "  PYTHONPATH=$PWD/build-release/python /usr/bin/python3 -c 'import despeckle'"
    echo "or install it (offline) into a virtual environment that sees Debian's NumPy:"
    echo "  /usr/bin/python3 -m venv --system-site-packages ~/.venvs/despeckle"
    echo "  ~/.venvs/despeckle/bin/pip install --no-build-isolation ."
else
    echo "(The Python package was not built: it needs /usr/bin/python3 with NumPy, and pybind11.)"
fi
