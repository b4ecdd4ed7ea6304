#!/usr/bin/env bash
# Installs the Debian 12 packages that building kvt-server needs: with --test also what testing
# needs, with --windows also what the Windows cross build needs.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev nodejs npm ca-certificates)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 python3-pytest
  python3-aiosmtpd dovecot-imapd openssl curl sqlite3 chromium ccache)

# The Windows cross build (scripts/build-windows.sh): mingw-w64, Wine, and what building OpenSSL
# and SQLite from Debian's sources needs.
windows_pkgs=(g++-mingw-w64-x86-64-posix wine64 wine make perl tcl dpkg-dev googletest ccache)

pkgs=("${build_pkgs[@]}")
case "${1:-}" in
  --test) pkgs+=("${test_pkgs[@]}") ;;
  --windows) pkgs+=("${windows_pkgs[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A machine that already has Node.js from elsewhere keeps it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The console's build (Vite) needs Node.js 20.19 or later; Debian 12 ships 18. When the machine's
# is older, take a newer build from the npm registry into .tools/ (scripts/node-path.sh finds it).
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null; then
  arch=$(dpkg --print-architecture)
  case "$arch" in amd64) arch=x64 ;; esac
  npm install --prefix "$(dirname "$0")/../.tools/node" --no-audit --no-fund "node-linux-$arch@20.19.5"
fi
