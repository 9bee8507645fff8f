#!/usr/bin/env bash
# Builds despeckle with its tests and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
despeckle_ensure_packages "${DESPECKLE_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)"
