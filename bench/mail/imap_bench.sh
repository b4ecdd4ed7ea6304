#!/usr/bin/env bash
# IMAP reader against a local Dovecot, next to curl sending the same IMAP commands.
#   (a) FetchEmails page 1 of 20 from a 10,000-message INBOX
#   (b) FetchEmail of a 10 MB message with a base64 attachment (also peak RSS)
#   (c) SearchEmails with 50 hits among 10,000 messages (curl: SEARCH, then FETCH of the hits)
#   (d) 20 FetchEmail of the 10 MB message at once on one event loop (peak RSS only)
# (b) for curl is FETCH 1 BODY[] (see curl_message).
# Each figure is the mean wall time of RUNS whole runs (process start, TLS, login, work, logout).
#
#   bench/mail/imap_bench.sh [BUILD_DIR] [RUNS]      (default: build, 20)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-20}"
PROBE="$BUILD/tools/imap-probe"
[ -x "$PROBE" ] || { echo "no $PROBE: build the imap-probe target first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

WORK="$(mktemp -d)"
PY_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$PY_PID" ] && wait "$PY_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Dovecot runs for as long as the control pipe stays open.
mkfifo "$WORK/ctl"
cat >"$WORK/serve.py" <<'EOF'
import base64, os, sys
sys.path.insert(0, sys.argv[1])
from peers.ca import make_ca
from peers.dovecot import Dovecot
work = sys.argv[2]
ca = make_ca(os.path.join(work, "ca"))
d = Dovecot(os.path.join(work, "dovecot"), ca, users={"bench@x": "pw", "big@x": "pw"})
msgs = []
for i in range(1, 10001):
    body = "the needle is here" if i % 200 == 0 else "just some ordinary words"
    msgs.append((f"From: Sender {i} <s{i}@example.org>\r\nTo: you@example.org\r\n"
                 f"Subject: message {i}\r\nDate: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\n"
                 f"{body}\r\n").encode())
d.add_messages("bench@x", msgs)
att = base64.encodebytes(os.urandom(7_500_000)).replace(b"\n", b"\r\n")
d.add_message("big@x", b"From: big@example.org\r\nTo: you@example.org\r\nSubject: big\r\n"
              b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
              b"--XX\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--XX\r\n"
              b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
              b"\r\n" + att + b"--XX--\r\n")
d.start()
with open(os.path.join(work, "ready"), "w") as f:
    f.write(f"{d.port} {ca.ca_file}\n")
sys.stdin.read()
d.stop()
EOF
/usr/bin/python3 "$WORK/serve.py" "$ROOT/tests" "$WORK" <"$WORK/ctl" &
PY_PID=$!
exec 3>"$WORK/ctl"
for _ in $(seq 300); do [ -s "$WORK/ready" ] && break; sleep 0.1; done
read -r PORT CA <"$WORK/ready"
HOST=127.0.0.1
export SSL_CERT_FILE="$CA"
URL="imaps://$HOST:$PORT/INBOX"

# Mean milliseconds of RUNS runs of the command.
mean_ms() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$RUNS"); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(( (end - start) / RUNS / 1000000 ))
}
curl_imap() {  # USER COMMAND
  curl -s --cacert "$CA" --user "$1:pw" "$URL" -X "$2"
}
# curl takes an answer to a custom command for headers (at most 300 KB), so the message goes
# through its own fetch: ";MAILINDEX=1" sends FETCH 1 BODY[].
curl_message() {
  curl -s --cacert "$CA" --user big@x:pw "$URL;MAILINDEX=1"
}
curl_search_then_fetch() {
  local hits numbers
  hits=$(curl_imap bench@x 'SEARCH CHARSET UTF-8 TEXT needle' | tr -d '\r' | sed -n 's/^\* SEARCH //p')
  numbers=$(echo $hits | tr ' ' '\n' | head -50 | paste -sd, -)
  curl_imap bench@x "FETCH $numbers (ENVELOPE FLAGS)"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# Warm Dovecot's indexes so that neither side pays for the first scan.
warm() {
  "$PROBE" "$@" >"$WORK/out" || { cat "$WORK/out" "$WORK/dovecot/dovecot.log" >&2; exit 1; }
}
warm list $HOST "$PORT" bench@x pw 1 20
warm search $HOST "$PORT" bench@x pw needle
warm get $HOST "$PORT" big@x pw 1
# The timed loops ignore exit codes; check once that curl's side does its work.
[ "$(curl_search_then_fetch | grep -c '^\* [0-9]* FETCH')" = 50 ] || { echo "curl search failed" >&2; exit 1; }
[ "$(curl_message | wc -c)" -gt 10000000 ] || { echo "curl fetch failed" >&2; exit 1; }

a_ours=$(mean_ms "$PROBE" list $HOST "$PORT" bench@x pw 1 20)
a_curl=$(mean_ms curl_imap bench@x 'FETCH 9981:10000 (ENVELOPE FLAGS)')
b_ours=$(mean_ms "$PROBE" get $HOST "$PORT" big@x pw 1)
b_curl=$(mean_ms curl_message)
c_ours=$(mean_ms "$PROBE" search $HOST "$PORT" bench@x pw needle)
c_curl=$(mean_ms curl_search_then_fetch)
b_rss_ours=$(/usr/bin/time -f '%M' "$PROBE" get $HOST "$PORT" big@x pw 1 2>&1 >/dev/null | tail -1)
b_rss_curl=$(/usr/bin/time -f '%M' curl -s --cacert "$CA" --user big@x:pw "$URL;MAILINDEX=1" \
               2>&1 >/dev/null | tail -1)
d_rss_ours=$(/usr/bin/time -f '%M' "$PROBE" get $HOST "$PORT" big@x pw 1 --parallel 20 \
               2>&1 >/dev/null | tail -1)
hits=$("$PROBE" search $HOST "$PORT" bench@x pw needle | grep -o '"id"' | wc -l)
size=$(stat -c %s "$WORK"/dovecot/mail/big@x/*/* 2>/dev/null | sort -n | tail -1)

printf '%-46s %8s %8s %7s\n' "case ($RUNS runs, mean ms)" ours curl ratio
printf '%-46s %8s %8s %7s\n' "(a) page 1 of 20 from 10,000 messages" "$a_ours" "$a_curl" "$(ratio "$a_ours" "$a_curl")"
printf '%-46s %8s %8s %7s\n' "(b) one ${size}-byte message" "$b_ours" "$b_curl" "$(ratio "$b_ours" "$b_curl")"
printf '%-46s %8s %8s %7s\n' "(c) search, $hits hits of 10,000" "$c_ours" "$c_curl" "$(ratio "$c_ours" "$c_curl")"
printf '(b) peak RSS: ours %s KiB, curl %s KiB (message %s bytes)\n' "$b_rss_ours" "$b_rss_curl" "$size"
printf '(d) peak RSS of 20 opens at once: %s KiB\n' "$d_rss_ours"
