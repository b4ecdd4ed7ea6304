#!/usr/bin/env bash
# Builds kvt-server with its web console and starts it (http://127.0.0.10:8080 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/node-path.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVT_TESTS=OFF
cmake --build build --target kvt-server
exec ./build/kvt-server
