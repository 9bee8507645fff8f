#!/usr/bin/env bash
# Builds despeckle and filters the sample scene shipped in data/. The result
# is written to data/sample.bmp_TANOVEX/sample.bmp_T1.bmp.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
despeckle_ensure_packages "${DESPECKLE_TOOL_PACKAGES[@]}"

if [ ! -f data/sample.bmp ]; then
    echo "Error: data/sample.bmp is missing from this checkout!" >&2
    exit 1
fi

# A build of the tool alone, apart from the test build in build/, so that
# neither reconfigures the other.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DDESPECKLE_BUILD_TESTS=OFF -DDESPECKLE_BUILD_BENCH=OFF -DDESPECKLE_BUILD_PYTHON=OFF >/dev/null
cmake --build build-release --target despeckle -j "$(despeckle_jobs)"

./build-release/despeckle data/sample.bmp 2 0.4 0.75 1.25 15 5 1
echo "Result: data/sample.bmp_TANOVEX/sample.bmp_T1.bmp"
