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

# Windows: the cross-built program (scripts/build-windows.sh; OpenSSL and SQLite come from the
# cache after the first run), the platform module's tests under Wine, then the integration suite
# once with the program under test started through Wine.
windows_started=$SECONDS
bash scripts/build-windows.sh
export WINEDEBUG=-all WINEPREFIX="${KVT_WINEPREFIX:-$PWD/.cache/wine}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko set-up dialogs in a new prefix
wine build-windows/platform_unit_tests.exe
(cd tests/integration &&
  KVT_SERVER_WRAPPER=wine KVT_SERVER_BIN="$PWD/../../build-windows/kvt-server.exe" \
    KVT_TOOLS_DIR="$PWD/../../build-windows/tools" \
    pytest-3 -q -p no:cacheprovider .)
echo "Windows pass: $((SECONDS - windows_started)) s"
