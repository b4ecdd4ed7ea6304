#!/usr/bin/env bash
# The Windows pass of scripts/test.sh: builds the Windows program (scripts/build-windows.sh;
# OpenSSL and SQLite come from the cache after the first run; KVT_WINDOWS_BUILT=1 when the caller
# has just built it), runs the platform module's tests under Wine, then the integration suite once
# with the program under test and the mail probes started through Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
[[ -n "${KVT_WINDOWS_BUILT:-}" ]] || bash scripts/build-windows.sh
source scripts/build-cache.sh
export KVT_NO_BROWSER=1
# The Wine prefix is made once per machine: a new one costs Wine's whole first start.
export WINEDEBUG=-all WINEPREFIX="${KVT_WINEPREFIX:-$KVT_CACHE/wine}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko set-up dialogs in a new prefix
# One Wine pass at a time per prefix: another run's end would stop this one's Wine server.
mkdir -p "$WINEPREFIX"
exec 8>"$WINEPREFIX.lock"
flock 8
# Wine's server outlives the programs it runs: started here, its own reports stay off the log.
# A server still running for the prefix (a run that was cut short) is stopped first.
wineserver -k >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine build-windows/platform_unit_tests.exe
(cd tests/integration &&
  KVT_SERVER_WRAPPER=wine KVT_SERVER_BIN="$PWD/../../build-windows/kvt-server.exe" \
    KVT_TOOLS_DIR="$PWD/../../build-windows/tools" \
    pytest-3 -q -p no:cacheprovider .)
echo "Windows pass: $((SECONDS - started)) s"
