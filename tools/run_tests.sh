#!/usr/bin/env bash
# Builds despeckle with its tests and runs the whole suite. Fails when a test
# fails or when no test ran at all.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
despeckle_ensure_packages "${DESPECKLE_TEST_PACKAGES[@]}"

jobs=$(despeckle_jobs)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
