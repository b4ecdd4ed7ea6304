#!/usr/bin/env bash
# Builds kvt-server and runs every test: unit, integration against real mail servers, the
# console's unit and browser tests, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
source scripts/node-path.sh
export KVT_NO_BROWSER=1

cmake -S . -B build -G Ninja -DKVT_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2

# Fuzz targets: built with clang and run briefly.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKVT_FUZZ=ON -DKVT_CONSOLE=OFF -DKVT_TESTS=OFF
cmake --build build-fuzz
for fuzzer in build-fuzz/tests/fuzz/*_fuzz; do
  echo "== $(basename "$fuzzer")"
  "$fuzzer" -max_total_time="${KVT_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 2>&1 | tail -n 20
done


# Windows: the cross-built program under Wine.
bash scripts/test-windows.sh
