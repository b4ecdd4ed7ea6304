#!/usr/bin/env bash
# Instructions per request of one path, counted by callgrind (steady under load, unlike timings).
#
#   bench/http/profile.sh [path/to/kvt-server] [path] [requests]   (defaults: build/kvt-server,
#                                                                  /api/status, 2000)
#
# Runs kvt-server under valgrind --tool=callgrind, warms up with 200 requests on one keep-alive
# connection, zeroes the counters, sends the requests, dumps, and prints the instructions per
# request and the costliest functions (inclusive). The profile stays in $OUT (default /tmp).
# CONSOLE=open starts the program with the console open to every local user (no session check);
# CONSOLE=locked opens the printed console link first and sends its session cookie with every
# request: the two side by side give what the session check costs a console call. HEADERS holds
# more header lines for every request, separated by "|" (what a browser sends besides).
set -euo pipefail

BIN=$(readlink -f "${1:-build/kvt-server}")
TARGET=${2:-/api/status}
N=${3:-2000}
OUT=${OUT:-/tmp}
ADDR=127.0.0.46
PORT=${PORT:-18481}
command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/client.py" <<'PY'
import socket, sys
host, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
extra = "".join(f"{h}\r\n" for h in sys.argv[5:])
s = socket.create_connection((host, port))
req = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n{extra}\r\n".encode()
buf = b""
for _ in range(n):
    s.sendall(req)
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        rest += s.recv(65536)
    buf = rest[length:]
PY

if [ "${CONSOLE:-}" = open ]; then
  echo '{"console":{"require_key":false}}' > "$work/config.json"
fi

profile="$OUT/kvt-callgrind.out"
(cd "$work" && KVT_NO_BROWSER=1 KVT_HOST=$ADDR KVT_PORT=$PORT KVT_DB_PATH="$work/kvt.db" \
  exec valgrind --tool=callgrind --callgrind-out-file="$profile.%p" "$BIN" >/dev/null 2>"$work/stderr") &
pid=$!
for _ in $(seq 150); do
  (exec 3<>"/dev/tcp/$ADDR/$PORT") 2>/dev/null && break
  sleep 0.2
done
headers=()
if [ -n "${HEADERS:-}" ]; then IFS='|' read -r -a headers <<<"$HEADERS"; fi
if [ "${CONSOLE:-}" = locked ]; then
  link=$(grep -o 'Console: http://[^ ]*' "$work/stderr" | head -1 | cut -d' ' -f2)
  cookie=$(curl -s -o /dev/null -D - "$link" | tr -d '\r' | sed -n 's/^Set-Cookie: \([^;]*\).*/\1/p')
  headers+=("Cookie: $cookie")
fi
/usr/bin/python3 "$work/client.py" $ADDR "$PORT" "$TARGET" 200 "${headers[@]}"
callgrind_control -z "$pid" >/dev/null 2>&1
/usr/bin/python3 "$work/client.py" $ADDR "$PORT" "$TARGET" "$N" "${headers[@]}"
callgrind_control -d requests "$pid" >/dev/null 2>&1
dump=$(ls -t "$profile.$pid".* | head -1)
total=$(callgrind_annotate --threshold=100 --auto=no "$dump" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "$TARGET: $((total / N)) instructions per request ($dump)"
callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$dump" | grep -E '^ *[0-9,]+ \(' | grep 'kvt::' | head -25 | cut -c1-160
