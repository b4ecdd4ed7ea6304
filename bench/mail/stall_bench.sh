#!/usr/bin/env bash
# What mail operations stalled on a silent server cost: N calls at once against a local TCP
# listener that accepts and never speaks, each ending at its own deadline. Prints the peak RSS
# of one call and of N, and the difference per call.
#   (a) IMAP TestConnection: stalled in the TLS handshake
#   (b) SMTP TestConnection on a STARTTLS port: stalled waiting for the greeting
#
#   bench/mail/stall_bench.sh [BUILD_DIR] [N]      (default: build, 500)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
N="${2:-500}"
for p in imap-probe smtp-probe; do
  [ -x "$BUILD/tools/$p" ] || { echo "no $BUILD/tools/$p: build the $p target first" >&2; exit 1; }
done

WORK="$(mktemp -d)"
PY_PID=""
cleanup() {
  [ -n "$PY_PID" ] && kill "$PY_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

/usr/bin/python3 - "$WORK/port" <<'PY' &
import socket, sys, threading, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4096)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
def accept():
    while True:
        held.append(s.accept()[0])
threading.Thread(target=accept, daemon=True).start()
time.sleep(3600)
PY
PY_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")

peak() {  # COPIES PROBE ARGS...
  local copies=$1
  shift
  /usr/bin/time -f '%M' "$@" --parallel "$copies" 2>&1 >/dev/null | tail -1
}
report() {  # NAME ONE MANY
  printf '%-44s %9s KiB %9s KiB %7s KiB\n' "$1" "$2" "$3" $(( ($3 - $2) / N ))
}

printf '%-44s %13s %13s %11s\n' "case" "1 call" "$N calls" "per call"
report "(a) IMAP, stalled in the TLS handshake" \
  "$(peak 1 "$BUILD/tools/imap-probe" test 127.0.0.1 "$PORT" u p --connect-ms 2000)" \
  "$(peak "$N" "$BUILD/tools/imap-probe" test 127.0.0.1 "$PORT" u p --connect-ms 2000)"
report "(b) SMTP, stalled before the greeting" \
  "$(peak 1 "$BUILD/tools/smtp-probe" test 127.0.0.1 "$PORT" u p --reply-ms 2000)" \
  "$(peak "$N" "$BUILD/tools/smtp-probe" test 127.0.0.1 "$PORT" u p --reply-ms 2000)"
