#!/usr/bin/python3
"""Benchmarks of the console and public API handlers against the real program.

    KVT_SERVER_BIN=/path/to/kvt-server /usr/bin/python3 bench/api/bench_api.py [--seconds 5]

(a) GET /server/mail-accounts with 100 accounts; GET /server/audit-logs over 1,000,000 rows at
    pages 1 and 10,000 (rows written with sqlite3 straight into the database);
(b) refused public requests (API disabled: 503, each one audited) at 1 and 64 connections;
(c) GET /api/mails (one page of 20) against a local Dovecot, next to curl doing the same IMAP
    exchange (LOGIN, SELECT INBOX, FETCH of 20 envelopes, LOGOUT).
Uses wrk for (a) and (b); prints one line per figure.
"""

import argparse
import os
import pathlib
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests"))
sys.path.insert(0, str(HERE.parents[2] / "tests" / "integration"))

import kvt  # noqa: E402
from peers.ca import make_ca  # noqa: E402
from peers.dovecot import Dovecot  # noqa: E402

USER, PASSWORD = "bench@example.test", "bench-pass"


def wrk(srv, path, seconds, connections, threads=1):
    session = [arg for k, v in srv.session_headers().items() for arg in ("-H", f"{k}: {v}")] \
        if path.startswith("/server") else []
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
                          *session, srv.base_url + path], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, p99, int(non2xx.group(1)) if non2xx else 0


def report(label, figures):
    rps, p50, p99, non2xx = figures
    print(f"{label:58s} {rps:10.0f} req/s   p50 {p50:>9s}   p99 {p99:>9s}   non-2xx {non2xx}")
    return figures


def fill(db_path):
    conn = sqlite3.connect(db_path, isolation_level=None)
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO mail_accounts (name, imap_host, imap_port, smtp_host, smtp_port, email, "
                     "app_password) VALUES (?, 'imap.example.test', 993, 'smtp.example.test', 587, ?, 'pw')",
                     [(f"Account {i}", f"user{i}@example.test") for i in range(100)])
    conn.execute("""
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
        INSERT INTO audit_logs (endpoint, method, ip_address, user_agent, request_body, response_status,
                                extension_id, extension_version, created_at)
        SELECT '/api/mails', 'GET', '127.0.0.1:5000', 'bench', '{"account_id":"a@b","extension_id":"e",'
               || '"extension_version":"1","query":""}', 200, 'ext', '1.0', datetime('now', '-' || i || ' seconds')
        FROM n""")
    conn.execute("COMMIT")
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--imap-rounds", type=int, default=30)
    args = ap.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kvt-bench-api-"))
    ca = make_ca(tmp / "ca")
    srv = kvt.start_server(tmp / "server", env={"SSL_CERT_FILE": ca.ca_file})
    imap = None
    try:
        fill(srv.db_path)
        print(f"# kvt-server {os.environ['KVT_SERVER_BIN']}, {os.cpu_count()} cores, {args.seconds}s per run")
        report("(a) GET /server/mail-accounts (100 accounts), 1 conn", wrk(srv, "/server/mail-accounts", args.seconds, 1))
        first = report("(a) GET /server/audit-logs page 1 (1e6 rows), 1 conn",
                       wrk(srv, "/server/audit-logs?page=1", args.seconds, 1))
        deep = report("(a) GET /server/audit-logs page 10000 (1e6 rows), 1 conn",
                      wrk(srv, "/server/audit-logs?page=10000", args.seconds, 1))
        print(f"{'(a) audit page 10000 time / page 1 time':58s} {first[0] / deep[0]:10.2f} x (goal <= 1.5)")
        # The public API is off on a fresh database: every request is refused 503 and audited.
        report("(b) refused GET /api/mails (audited), 1 conn",
               wrk(srv, "/api/mails?account_id=a&extension_id=e&extension_version=1", args.seconds, 1))
        report("(b) refused GET /api/mails (audited), 64 conns",
               wrk(srv, "/api/mails?account_id=a&extension_id=e&extension_version=1", args.seconds, 64, threads=2))

        imap = Dovecot(tmp / "imap", ca, users={USER: PASSWORD})
        imap.add_messages(USER, [f"From: a@example.org\r\nTo: {USER}\r\nSubject: Message {i}\r\n"
                                 f"Date: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\nbody {i}\r\n".encode()
                                 for i in range(1, 101)])
        imap.start()
        srv.json("POST", "/server/mail-accounts", {"name": "b", "imap_host": imap.host, "imap_port": imap.port,
                                                   "email": USER, "app_password": PASSWORD})
        srv.json("PUT", "/server/settings", {"enabled": True})
        token = srv.json("POST", "/server/settings/regenerate-token")[1]["auth_token"]
        target = f"/api/mails?account_id={USER.replace('@', '%40')}&extension_id=e&extension_version=1"
        start = time.perf_counter()
        for _ in range(args.imap_rounds):
            r = srv.request("GET", target, headers={"X-API-Token": token})
            assert r.status == 200 and len(r.json()["data"]["emails"]) == 20
        ours = (time.perf_counter() - start) / args.imap_rounds
        curl = ["curl", "-s", "--cacert", ca.ca_file, "-u", f"{USER}:{PASSWORD}",
                f"imaps://{imap.host}:{imap.port}/INBOX", "-X", "FETCH 81:100 (FLAGS ENVELOPE)"]
        start = time.perf_counter()
        for _ in range(args.imap_rounds):
            out = subprocess.run(curl, capture_output=True, check=True).stdout
            assert out.count(b"FETCH") == 20, out[:200]
        theirs = (time.perf_counter() - start) / args.imap_rounds
        print(f"{'(c) GET /api/mails page of 20 (Dovecot), sequential':58s} {ours * 1000:10.1f} ms/request")
        print(f"{'(c) curl imaps LOGIN/SELECT/FETCH 20, sequential':58s} {theirs * 1000:10.1f} ms/request")
    finally:
        if imap:
            imap.stop()
        srv.stop()


if __name__ == "__main__":
    main()
