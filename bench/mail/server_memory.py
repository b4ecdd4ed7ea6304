#!/usr/bin/python3
"""Memory of the running program through bursts that users cause.

    KVT_SERVER_BIN=/path/to/kvt-server /usr/bin/python3 bench/mail/server_memory.py

(a) idle RSS after start; (b) a 10 MiB message opened 20 times one after another through the
console API against a local Dovecot: peak RSS (VmHWM) as a multiple of the message, and RSS a
few seconds later; then 20 more opens five at a time; (c) 5,000 connections that send half a header and close at once: RSS after.
"""

import os
import pathlib
import socket
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests"))
sys.path.insert(0, str(HERE.parents[2] / "tests" / "integration"))

import kvt  # noqa: E402
from peers.ca import make_ca  # noqa: E402
from peers.dovecot import Dovecot  # noqa: E402

USER, PASSWORD = "bench@example.test", "bench-pass"
MESSAGE_BYTES = 10 * 1024 * 1024


def kib(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def big_message():
    line = b"x" * 76 + b"\r\n"
    body = line * (MESSAGE_BYTES // len(line))
    return (f"From: a@example.org\r\nTo: {USER}\r\nSubject: Large\r\n"
            "Date: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\n").encode() + body


def main():
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kvt-bench-mem-"))
    ca = make_ca(tmp / "ca")
    imap = Dovecot(tmp / "imap", ca, users={USER: PASSWORD})
    imap.add_messages(USER, [big_message()])
    imap.start()
    srv = kvt.start_server(tmp / "server", env={"SSL_CERT_FILE": ca.ca_file})
    pid = srv.proc.pid
    try:
        print(f"# kvt-server {os.environ['KVT_SERVER_BIN']}, {os.cpu_count()} cores")
        time.sleep(1)
        print(f"(a) idle RSS after start                    {kib(pid, 'VmRSS'):8d} KiB")
        status, acc = srv.json("POST", "/server/mail-accounts", {"name": "b", "imap_host": imap.host,
                                                                 "imap_port": imap.port, "email": USER,
                                                                 "app_password": PASSWORD})
        assert status == 201, acc

        def open_message():
            r = srv.request("GET", f"/server/mail-accounts/{acc['id']}/emails/1", timeout=120)
            assert r.status == 200, r.body[:200]

        for _ in range(20):
            open_message()
        peak = kib(pid, "VmHWM")
        print(f"(b) peak RSS over 20 opens of a 10 MiB message {peak:8d} KiB = "
              f"{peak * 1024 / MESSAGE_BYTES:.1f} x the message (goal <= 4)")
        time.sleep(5)
        print(f"(b) RSS 5 s after the opens                  {kib(pid, 'VmRSS'):8d} KiB")
        for _ in range(4):
            threads = [threading.Thread(target=open_message) for _ in range(5)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        peak = kib(pid, "VmHWM")
        print(f"(b) peak RSS after 20 more, five at a time   {peak:8d} KiB = "
              f"{peak * 1024 / MESSAGE_BYTES:.1f} x the message")
        time.sleep(5)
        print(f"(b) RSS 5 s after those                      {kib(pid, 'VmRSS'):8d} KiB")

        conns = []
        for _ in range(5000):
            s = socket.create_connection((srv.host, srv.port))
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 4000)
            conns.append(s)
        time.sleep(1)
        print(f"(c) RSS with 5,000 half-header connections   {kib(pid, 'VmRSS'):8d} KiB")
        for s in conns:
            s.close()
        time.sleep(5)
        print(f"(c) RSS 5 s after they all closed            {kib(pid, 'VmRSS'):8d} KiB")
    finally:
        srv.stop()
        imap.stop()


if __name__ == "__main__":
    main()
