#!/usr/bin/env bash
# The Windows build under Wine, for the record (Wine is not Windows): the size of kvt-server.exe,
# its start-up time (launch to the port accepting connections; the Wine prefix already made), and
# wrk on GET /api/status and one embedded file (/favicon.ico) beside nginx serving a file of the
# same size, at 1 and 64 connections (DURATION seconds each, default 10).
#
#   bench/windows/run.sh [path/to/kvt-server.exe]      (default: build-windows/kvt-server.exe)
set -euo pipefail

EXE=$(readlink -f "${1:-build-windows/kvt-server.exe}")
DURATION=${DURATION:-10}
KVT_ADDR=127.0.0.43
NGINX_ADDR=127.0.0.44
PORT=${PORT:-18490}
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
export WINEDEBUG=-all WINEPREFIX="${WINEPREFIX:-$PWD/.cache/wine}" WINEDLLOVERRIDES="mscoree,mshtml="

work=$(mktemp -d)
kvt_pid=""
cleanup() {
  [ -n "$kvt_pid" ] && kill "$kvt_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {  # host port: waits up to 60 s
  for _ in $(seq 6000); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.01
  done
  echo "nothing listens on $1:$2" >&2
  exit 1
}

wineboot -i >/dev/null 2>&1 || true  # the prefix exists before the clock starts

# Start-up: three starts, each with a fresh database.
starts=()
for i in 1 2 3; do
  mkdir -p "$work/start$i"
  t0=$(date +%s%N)
  (cd "$work/start$i" && KVT_NO_BROWSER=1 KVT_HOST=$KVT_ADDR KVT_PORT=$PORT \
    KVT_DB_PATH="$work/start$i/kvt.db" exec wine "$EXE" >/dev/null 2>&1) &
  kvt_pid=$!
  wait_port $KVT_ADDR $PORT
  starts+=("$(( ($(date +%s%N) - t0) / 1000000 )) ms")
  kill "$kvt_pid"; wait "$kvt_pid" 2>/dev/null || true
  kvt_pid=""
  sleep 1
done

mkdir -p "$work/kvt"
(cd "$work/kvt" && KVT_NO_BROWSER=1 KVT_HOST=$KVT_ADDR KVT_PORT=$PORT \
  KVT_DB_PATH="$work/kvt/kvt.db" exec wine "$EXE" >/dev/null 2>&1) &
kvt_pid=$!
wait_port $KVT_ADDR $PORT
curl -fsS -o "$work/favicon.ico" "http://$KVT_ADDR:$PORT/favicon.ico"

mkdir -p "$work/www" "$work/nginx-tmp"
cp "$work/favicon.ico" "$work/www/favicon.ico"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon on;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  types { image/x-icon ico; }
  server {
    listen $NGINX_ADDR:$PORT;
    root $work/www;
  }
}
CONF
"$NGINX" -c "$work/nginx.conf" -p "$work" 2>/dev/null
wait_port $NGINX_ADDR $PORT
sleep 1

run() {  # label url connections
  local threads=2
  [ "$3" = 1 ] && threads=1
  local out rps p99 errors
  out=$(wrk -t$threads -c"$3" -d"${DURATION}s" --latency "$2")
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  printf '| %s | %s | %s | %s | %s |\n' "$1" "$3" "$rps" "$p99" "${errors:-}"
}

echo "kvt-server.exe: $(stat -c %s "$EXE") bytes; start-up under Wine: ${starts[*]}"
echo
echo "| target | connections | requests/s | p99 latency | errors |"
echo "|---|---|---|---|---|"
for c in 1 64; do
  run "kvt-server.exe (Wine) GET /api/status" "http://$KVT_ADDR:$PORT/api/status" $c
  run "kvt-server.exe (Wine) GET /favicon.ico" "http://$KVT_ADDR:$PORT/favicon.ico" $c
  run "nginx GET /favicon.ico" "http://$NGINX_ADDR:$PORT/favicon.ico" $c
done
