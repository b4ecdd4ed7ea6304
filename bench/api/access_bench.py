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
Prints each figure per round, the medians and the ratio of the checked side to the other.
"""

import argparse
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "integration"))

import kvt  # noqa: E402


def wrk(srv, path, seconds, connections, headers=()):
    args = [arg for header in headers for arg in ("-H", header)]
    out = subprocess.run(["wrk", "-t", "1", "-c", str(connections), "-d", f"{seconds}s", *args,
                          srv.base_url + path], capture_output=True, text=True, check=True).stdout
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), int(non2xx.group(1)) if non2xx else 0


def compare(label, sides, rounds):
    """sides: {name: callable giving (req/s, non-2xx)}; the first side is the checked one."""
    got = {name: [] for name in sides}
    for r in range(rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for name in order:
            rps, non2xx = sides[name]()
            got[name].append(rps)
            print(f"  {label} round {r + 1} {name:>20s}: {rps:10.0f} req/s (non-2xx {non2xx})")
    medians = {name: statistics.median(v) for name, v in got.items()}
    checked, other = list(sides)
    cost = medians[other] / medians[checked] - 1
    print(f"{label}: {checked} {medians[checked]:.0f} req/s, {other} {medians[other]:.0f} req/s, "
          f"cost of the check {cost * 100:+.1f} %")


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
