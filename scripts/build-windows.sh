#!/usr/bin/env bash
# Cross-compiles kvt-server for Windows on Debian 12: build-windows/kvt-server.exe, one file that
# needs nothing beside it (C and C++ runtimes, winpthread, OpenSSL and SQLite linked in, the web
# console embedded), the platform module's tests (build-windows/platform_unit_tests.exe) and the
# mail probes that the integration tests drive (build-windows/tools/).
# OpenSSL and SQLite are built from Debian's source packages once, into a cache that outlives
# build-windows/ (scripts/windows-deps.sh). Nothing prebuilt is downloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-windows

bash scripts/install-deps.sh --windows  # also Node.js new enough for the console's build
source scripts/node-path.sh
source scripts/build-cache.sh

deps_list=$(bash scripts/windows-deps.sh)  # stops here when the libraries cannot be built
mapfile -t deps <<<"$deps_list"
echo "OpenSSL: ${deps[0]}"
echo "SQLite:  ${deps[1]}"

# Boost's headers alone: a folder holding only a link to them, so that the cross compiler does not
# see the build machine's C library headers beside them in /usr/include.
mkdir -p "$out/host/boost-include"
ln -sfn /usr/include/boost "$out/host/boost-include/boost"
# The tool that embeds the console's files runs during the build, so it is built for this machine.
embed=$out/host/kvt-embed
if [[ ! -x "$embed" || server/tools/embed_files.cpp -nt "$embed" ]]; then
  g++ -std=c++20 -O1 -o "$embed" server/tools/embed_files.cpp
fi

cmake -S . -B "$out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKVT_WINDOWS_DEPS="${deps[0]};${deps[1]}" \
  -DKVT_BOOST_INCLUDE_DIR="$PWD/$out/host/boost-include" \
  -DKVT_EMBED_TOOL="$PWD/$embed" \
  -DKVT_TESTS=ON
cmake --build "$out" -j"${KVT_BUILD_JOBS:-2}" --target kvt-server platform_unit_tests imap-probe smtp-probe mailbox-probe
x86_64-w64-mingw32-strip "$out/kvt-server.exe" "$out/platform_unit_tests.exe"

# Only the system's own libraries may be imported: everything else is inside the file.
for exe in "$out/kvt-server.exe" "$out/platform_unit_tests.exe"; do
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
  unexpected=$(grep -v -x -E 'kernel32\.dll|user32\.dll|advapi32\.dll|ws2_32\.dll|mswsock\.dll|crypt32\.dll|msvcrt\.dll|psapi\.dll|shell32\.dll|bcrypt\.dll|api-ms-win-[a-z0-9-]+\.dll' <<<"$imports" || true)
  if [[ -n "$unexpected" ]]; then
    echo "$exe imports libraries that Windows does not have: $unexpected" >&2
    exit 1
  fi
done
echo "imports of kvt-server.exe: $(x86_64-w64-mingw32-objdump -p "$out/kvt-server.exe" |
  awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')"
echo "built $out/kvt-server.exe ($(stat -c %s "$out/kvt-server.exe") bytes)"
