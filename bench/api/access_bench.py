#!/usr/bin/python3
"""What the console's session check and the extension tokens' check cost, beside the program
without them, in the same run.

    KVT_SERVER_BIN=/path/to/kvt-server /usr/bin/python3 bench/api/access_bench.py [--seconds 5] [--rounds 3]

(a) console routes: one program as it runs by default (every call carries its session cookie,
    checked against the sessions in memory) beside a second one started with
    "console": {"require_key": false} (no check: the console as it was before the link), the
    same routes over the same data, wrk at 1 and 16 connections, the two sides alternating;
(b) audited public calls: GET /api/mails/folders for an address that names no account (404, one
    audit row each) with the full-access token beside an extension token (read scope, all
    accounts), alternating on one program.
Prints per round the requests a second and the server's CPU time a call (user and system time
of the process over the run, divided by the calls: steady under the load of other work, unlike
the rates), then the medians and what the check costs.
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "integration"))

import kvt  # noqa: E402


def cpu_seconds(srv):
    fields = pathlib.Path(f"/proc/{srv.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(srv, path, seconds, connections, headers=()):
    """(requests a second, server CPU microseconds a call, non-2xx answers)."""
    args = [arg for header in headers for arg in ("-H", header)]
    before = cpu_seconds(srv)
    out = subprocess.run(["wrk", "-t", "1", "-c", str(connections), "-d", f"{seconds}s", *args,
                          srv.base_url + path], capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(srv) - before
    calls = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), cpu / calls * 1e6,
            int(non2xx.group(1)) if non2xx else 0)


def compare(label, sides, rounds):
    """sides: {name: callable giving wrk's figures}; the first side is the checked one."""
    rates = {name: [] for name in sides}
    cpu = {name: [] for name in sides}
    for r in range(rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for name in order:
            rps, micros, non2xx = sides[name]()
            rates[name].append(rps)
            cpu[name].append(micros)
            print(f"  {label} round {r + 1} {name:>18s}: {rps:9.0f} req/s, {micros:6.1f} us CPU a call"
                  f" (non-2xx {non2xx})")
    checked, other = list(sides)
    rate = {name: statistics.median(v) for name, v in rates.items()}
    micros = {name: statistics.median(v) for name, v in cpu.items()}
    print(f"{label}: {checked} {rate[checked]:.0f} req/s {micros[checked]:.1f} us, "
          f"{other} {rate[other]:.0f} req/s {micros[other]:.1f} us; the check costs "
          f"{(micros[checked] / micros[other] - 1) * 100:+.1f} % CPU a call, "
          f"{(rate[other] / rate[checked] - 1) * 100:+.1f} % in rate")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kvt-bench-access-"))
    locked = kvt.start_server(tmp / "locked")
    open_ = kvt.start_server(tmp / "open", config={"console": {"require_key": False}})
    try:
        for srv in (locked, open_):
            for i in range(10):
                status, _ = srv.json("POST", "/server/mail-accounts", {
                    "name": f"Account {i}", "imap_host": "imap.example.test", "imap_port": 993,
                    "email": f"user{i}@example.test", "app_password": "pw"})
                assert status == 201
        cookie = [f"Cookie: {locked.session_cookie}"]
        for path in ("/server/mail-accounts", "/server/settings"):
            for connections in (1, 16):
                compare(f"(a) GET {path}, {connections} conn", {
                    "session checked": lambda: wrk(locked, path, args.seconds, connections, cookie),
                    "console open": lambda: wrk(open_, path, args.seconds, connections),
                }, args.rounds)

        locked.json("PUT", "/server/settings", {"enabled": True})
        full = locked.json("POST", "/server/settings/regenerate-token")[1]["auth_token"]
        status, made = locked.json("POST", "/server/tokens", {
            "name": "bench", "extension_id": "bench-ext", "scopes": ["read"], "accounts": "all",
            "expires_at": None})
        if status != 201:
            print(f"(b) skipped: POST /server/tokens answered {status}")
            return
        path = "/api/mails/folders?account_id=nobody@example.test&extension_id=bench-ext&extension_version=1"
        for connections in (1, 16):
            compare(f"(b) audited GET /api/mails/folders (404), {connections} conn", {
                "extension token": lambda: wrk(locked, path, args.seconds, connections,
                                               [f"X-API-Token: {made['token']}"]),
                "full-access token": lambda: wrk(locked, path, args.seconds, connections, [f"X-API-Token: {full}"]),
            }, args.rounds)
    finally:
        locked.stop()
        open_.stop()


if __name__ == "__main__":
    main()
