#!/usr/bin/env bash
# Builds despeckle and filters the sample scene shipped in data/.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
despeckle_ensure_packages "${DESPECKLE_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target despeckle
./build/despeckle data/sample.bmp 1 0.45 1.5 1 11 5 1
