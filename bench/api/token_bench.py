#!/usr/bin/python3
"""What an extension token adds to an audited public call, against the real program.

    KVT_SERVER_BIN=/path/to/kvt-server /usr/bin/python3 bench/api/token_bench.py [--rounds 30] [--seconds 0.5]

One server, the public API on, a full-access token and a token made for one extension (scope
read, every account, 99 more tokens beside it). Each side calls GET /api/mails without
account_id over one kept-alive connection, as fast as answers come: the gate admits the call,
the parameter check answers 400 and the audit row is committed before the answer, so the call
is the gate plus one audited answer and no mail server. Rounds alternate the two sides, and
which goes first. Per side: the median of its rounds' mean call times, and the server's CPU
time per call (user and system time of the process from /proc, Linux only), which the load of
a shared machine disturbs less than the wall clock does.
"""

import argparse
import http.client
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "integration"))

import kvt  # noqa: E402

PATH = "/api/mails?extension_id=ext&extension_version=1"


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def round_mean(srv, token, seconds):
    conn = http.client.HTTPConnection(srv.host, srv.port, timeout=30)
    calls = 0
    start = time.perf_counter()
    try:
        while time.perf_counter() - start < seconds:
            conn.request("GET", PATH, headers={"X-API-Token": token})
            r = conn.getresponse()
            r.read()
            assert r.status == 400, r.status
            calls += 1
    finally:
        conn.close()
    return (time.perf_counter() - start) / calls, calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=0.5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        srv = kvt.start_server(tmp)
        try:
            assert srv.json("PUT", "/server/settings", {"enabled": True})[0] == 200
            full = srv.json("POST", "/server/settings/regenerate-token")[1]["auth_token"]
            tokens = []
            for i in range(100):
                status, made = srv.json("POST", "/server/tokens", {
                    "name": f"bench {i}", "extension_id": "ext", "scopes": ["read"], "accounts": "all"})
                assert status == 201, made
                tokens.append(made["token"])
            sides = {"full-access token": full, "extension token": tokens[57]}
            means = {name: [] for name in sides}
            counts = {name: 0 for name in sides}
            cpu = {name: 0.0 for name in sides}
            for r in range(args.rounds):
                # Each round in the other order, so that neither side always follows the other.
                order = list(sides.items())
                for name, token in (order if r % 2 == 0 else order[::-1]):
                    before = cpu_seconds(srv.proc.pid)
                    mean, calls = round_mean(srv, token, args.seconds)
                    cpu[name] += cpu_seconds(srv.proc.pid) - before
                    means[name].append(mean)
                    counts[name] += calls
            base = statistics.median(means["full-access token"])
            base_cpu = cpu["full-access token"] / counts["full-access token"]
            for name in sides:
                m = statistics.median(means[name])
                c = cpu[name] / counts[name]
                print(f"{name:20s} call {m * 1000:7.3f} ms ({m / base:.3f} x)   server CPU per call "
                      f"{c * 1e6:6.1f} us ({c / base_cpu:.3f} x)   {counts[name]} calls")
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
