#!/usr/bin/python3
"""What an extension token adds to an audited public call, against the real program.

    KVT_SERVER_BIN=/path/to/kvt-server /usr/bin/python3 bench/api/token_bench.py [--rounds 8] [--seconds 2]

One server, the public API on, a full-access token and a token made for one extension (scope
read, every account, 99 more tokens beside it). Each side calls GET /api/mails without
account_id over one kept-alive connection, as fast as answers come: the gate admits the call,
the parameter check answers 400 and the audit row is committed before the answer, so the call
is the gate plus one audited answer and no mail server. Rounds alternate the two sides; the
figure per side is the median of its rounds' mean call times.
"""

import argparse
import http.client
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "integration"))

import kvt  # noqa: E402

PATH = "/api/mails?extension_id=ext&extension_version=1"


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
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=2.0)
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
            for _ in range(args.rounds):
                for name, token in sides.items():
                    mean, calls = round_mean(srv, token, args.seconds)
                    means[name].append(mean)
                    counts[name] += calls
            base = statistics.median(means["full-access token"])
            for name in sides:
                m = statistics.median(means[name])
                print(f"{name:20s} median of round means {m * 1000:8.3f} ms  ({counts[name]} calls, "
                      f"{m / base:.3f} x full-access)")
        finally:
            srv.stop()


if __name__ == "__main__":
    main()
