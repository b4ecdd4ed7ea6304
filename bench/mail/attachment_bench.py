#!/usr/bin/python3
"""Download of a 10 MiB attachment through the program, beside curl fetching the same part.

    [KVT_SERVER_BIN=build-perf/kvt-server] /usr/bin/python3 bench/mail/attachment_bench.py [--runs 20]

A local Dovecot holds one message: a line of text and a 10 MiB attachment (random bytes, base64 in
lines of 76). GET /server/mail-accounts/{id}/folders/INBOX/messages/{uid}/attachments/2 makes the
program log in, EXAMINE the INBOX, fetch the part's structure and header, then fetch the part and
decode it as it arrives, and answer with the 10 MiB; it is timed RUNS times one after another.
Beside it, in the same rounds, curl fetches `imaps://.../INBOX/;UID=<uid>/;SECTION=2` (SELECT, then
FETCH of BODY[2]): curl writes the part as the server sends it, still base64, and decodes nothing.

The program is started fresh; its peak RSS (VmHWM) is read after the sequential downloads and
again after batches of AT_ONCE downloads started together.
"""

import argparse
import base64
import hashlib
import os
import shutil
import subprocess
import tempfile

from mailbox_common import (PASSWORD, USER, Dovecot, add_account, at_once, cpu_seconds, imaps_base,
                            interleaved, kib, load, make_ca, ms, pathlib, program_get, ratio,
                            start_program)

ATTACHMENT_BYTES = 10 * 1024 * 1024


def build_message(data):
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return (b"From: Ann <ann@example.org>\r\nTo: " + USER.encode() + b"\r\nSubject: big\r\n"
            b"Date: Mon, 2 Jan 2006 15:04:05 -0700\r\nMIME-Version: 1.0\r\n"
            b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n'
            b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the attachment.\r\n"
            b'--b1\r\nContent-Type: application/octet-stream; name="big.bin"\r\n'
            b"Content-Transfer-Encoding: base64\r\n"
            b'Content-Disposition: attachment; filename="big.bin"\r\n\r\n'
            + encoded + b"--b1--\r\n"), len(encoded)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--at-once", type=int, default=3)
    ap.add_argument("--batches", type=int, default=3)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kvt-bench-attachment-"))
    ca = make_ca(tmp / "ca")
    data = os.urandom(ATTACHMENT_BYTES)
    raw, encoded_size = build_message(data)
    imap, srv = None, None
    try:
        imap = Dovecot(tmp / "imap", ca, users={USER: PASSWORD})
        imap.add_message(USER, raw)
        imap.start()
        srv = start_program(tmp, ca)
        acc = add_account(srv, imap)
        pid = srv.proc.pid
        idle = kib(pid, "VmHWM")
        status, page = srv.json("GET", f"/server/mail-accounts/{acc}/folders/INBOX/messages")
        assert status == 200, page
        uid = page["messages"][0]["uid"]
        path = f"/server/mail-accounts/{acc}/folders/INBOX/messages/{uid}/attachments/2"
        ours = program_get(srv, path)
        theirs = ["curl", "-s", "-S", "-o", "/dev/null", *imaps_base(ca),
                  f"imaps://{imap.host}:{imap.port}/INBOX/;UID={uid}/;SECTION=2"]

        # Both sides deliver the whole part: the program the bytes, curl the base64 text.
        got = tmp / "got"
        subprocess.run(program_get(srv, path, out=str(got)), check=True)
        assert hashlib.sha256(got.read_bytes()).digest() == hashlib.sha256(data).digest()
        subprocess.run(theirs[:4] + [str(got)] + theirs[5:], check=True)
        # The part ends before the CRLF that belongs to the closing boundary.
        assert got.stat().st_size == encoded_size - 2, got.stat().st_size
        curl_bytes = got.stat().st_size
        got.unlink()

        print(f"# kvt-server {os.environ['KVT_SERVER_BIN']}, {os.cpu_count()} cores, "
              f"{args.runs} runs; attachment {ATTACHMENT_BYTES} bytes, {encoded_size} as base64 "
              f"(curl wrote {curl_bytes})")
        before = load()
        cpu = cpu_seconds(pid)
        t = interleaved(args.runs, {"ours": ours, "curl": theirs})
        cpu = cpu_seconds(pid) - cpu
        after = load()
        peak = kib(pid, "VmHWM")
        print(f"sequential  kvt-server {ms(t['ours'])}   curl {ms(t['curl'])}   "
              f"ratio {ratio(t['ours'], t['curl']):.2f} (goal <= 1.2), load {before} -> {after}")
        print(f"peak RSS after start {idle} KiB; over {args.runs + 1} downloads one after another "
              f"{peak} KiB = {peak * 1024 / ATTACHMENT_BYTES:.2f} x the attachment (goal <= 3)")
        print(f"kvt-server CPU per download {cpu / args.runs * 1000:.1f} ms")
        # Where the program's time goes: until the first byte of its answer, then the transfer.
        first, total = [], []
        for _ in range(5):
            r = subprocess.run(ours[:1] + ["-w", "%{time_starttransfer} %{time_total}"] + ours[1:],
                               capture_output=True, text=True, check=True)
            a, b = (float(x) for x in r.stdout.split())
            first.append(a)
            total.append(b)
        print(f"kvt-server answer (curl -w, 5 runs): first byte after {ms(first)}, "
              f"complete after {ms(total)}")
        before = load()
        ours_b = at_once(args.batches, args.at_once, ours)
        curl_b = at_once(args.batches, args.at_once, theirs)
        peak = kib(pid, "VmHWM")
        print(f"{args.at_once} at once   kvt-server {ms(ours_b)}   curl {ms(curl_b)}   "
              f"ratio {ratio(ours_b, curl_b):.2f} (per batch), load {before} -> {load()}")
        print(f"peak RSS after {args.batches} batches of {args.at_once} at once {peak} KiB = "
              f"{peak * 1024 / ATTACHMENT_BYTES:.2f} x the attachment")
        r = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", *theirs], capture_output=True,
                           text=True)
        rss, user, system = r.stderr.strip().splitlines()[-1].split()
        print(f"curl fetching the part over imaps: peak RSS {rss} KiB, CPU "
              f"{(float(user) + float(system)) * 1000:.0f} ms")
    finally:
        if srv:
            srv.stop()
        if imap:
            imap.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
