#!/usr/bin/python3
"""The folder list of an account with 50 folders, through the program and through curl.

    [KVT_SERVER_BIN=build-perf/kvt-server] /usr/bin/python3 bench/mail/folders_bench.py [--runs 20]

A local Dovecot holds INBOX and 49 more folders (five with special-use marks, a parent with
children), a few messages in each. GET /server/mail-accounts/{id}/folders makes the program
connect with TLS, log in, list the folders with their marks and counts, and log out; it is timed
RUNS times one after another, and in batches of AT_ONCE requests started together. Beside it,
in the same rounds, curl does the same IMAP exchange over imaps in one process and one connection:

(a) Dovecot as it is (LIST-STATUS): the program sends one LIST "" "*" RETURN (SPECIAL-USE STATUS
    (MESSAGES UNSEEN)); curl sends that same command.
(b) a second Dovecot that does not announce LIST-STATUS: the program sends LIST ... RETURN
    (SPECIAL-USE), then STATUS per folder; curl sends the same LIST and the 50 STATUS commands as
    51 transfers of one invocation (`--next`), which share one connection and one login.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import tempfile

from mailbox_common import (PASSWORD, USER, Dovecot, add_account, at_once, imaps_base, interleaved,
                            load, make_ca, ms, pathlib, program_get, ratio, start_program)

SPECIAL = {"Sent": "\\Sent", "Drafts": "\\Drafts", "Trash": "\\Trash", "Junk": "\\Junk",
           "Archive": "\\Archive"}
FOLDERS = {**SPECIAL, "Work": None, **{f"Work/Project {i:02d}": None for i in range(1, 9)},
           **{f"Folder {i:02d}": None for i in range(1, 36)}}
assert len(FOLDERS) == 49
STATUS_ITEMS = "(MESSAGES UNSEEN)"
# Accounts are one per address: the second Dovecot serves another user.
PLAIN_USER = "plain@example.test"


def message(n, folder):
    return (f"From: Sender {n} <s{n}@example.org>\r\nTo: {USER}\r\nSubject: {folder} {n}\r\n"
            f"Date: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\nbody {n}\r\n").encode()


def fill(directory, ca, user, hide=()):
    imap = Dovecot(directory, ca, users={user: PASSWORD}, folders=FOLDERS, hide_capabilities=hide)
    imap.add_messages(user, [message(n, "INBOX") for n in range(10)])
    for i, name in enumerate(FOLDERS):
        imap.add_messages(user, [message(n, name) for n in range(1 + i % 4)], folder=name)
        if i % 3 == 0:
            imap.add_message(user, message(9, name), folder=name, seen=True)
    return imap.start()


def quoted(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def curl_list_status(imap, ca, user):
    return ["curl", "-s", "-S", *imaps_base(ca, user), f"imaps://{imap.host}:{imap.port}/",
            "-X", f'LIST "" "*" RETURN (SPECIAL-USE STATUS {STATUS_ITEMS})']


def curl_list_then_status(imap, ca, user):
    url = f"imaps://{imap.host}:{imap.port}/"
    argv = ["curl", "-s", "-S", *imaps_base(ca, user), url, "-X", 'LIST "" "*" RETURN (SPECIAL-USE)']
    for name in ["INBOX", *FOLDERS]:
        argv += ["--next", "-s", "-S", *imaps_base(ca, user), url,
                 "-X", f"STATUS {quoted(name)} {STATUS_ITEMS}"]
    return argv


def check(srv, acc, imap, ca, curl_argv):
    """Both sides do their work: the program lists 50 folders with counts, curl gets 50 counts
    over one connection."""
    r = srv.request("GET", f"/server/mail-accounts/{acc}/folders", timeout=60)
    assert r.status == 200, r.body[:300]
    folders = json.loads(r.body)["folders"]
    assert len(folders) == 50, [f["name"] for f in folders]
    assert sum(1 for f in folders if f["special_use"]) == len(SPECIAL), folders
    assert sum(f["total"] for f in folders) > 100, folders
    p = subprocess.run(curl_argv[:1] + ["-v"] + curl_argv[1:], capture_output=True, check=True)
    # curl writes out only the untagged answers named like its command (no STATUS lines after
    # LIST); its trace on stderr shows every line it read.
    answers = len(re.findall(r"^< \* STATUS ", p.stderr.decode(), re.M))
    assert answers == 50, p.stderr.decode()[-2000:]
    # Every transfer after the first found the connection open (curl says so on stderr).
    return p.stderr.decode().count("Re-using existing connection")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--at-once", type=int, default=5)
    ap.add_argument("--batches", type=int, default=5)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kvt-bench-folders-"))
    ca = make_ca(tmp / "ca")
    peers, srv = [], None
    try:
        full = fill(tmp / "imap-full", ca, USER)
        peers.append(full)
        plain = fill(tmp / "imap-plain", ca, PLAIN_USER, hide=("LIST-STATUS",))
        peers.append(plain)
        srv = start_program(tmp, ca)
        acc_full = add_account(srv, full)
        acc_plain = add_account(srv, plain, PLAIN_USER)
        print(f"# kvt-server {os.environ['KVT_SERVER_BIN']}, {os.cpu_count()} cores, "
              f"{args.runs} runs, batches of {args.at_once}")

        cases = [
            ("(a) LIST-STATUS", acc_full, full, curl_list_status(full, ca, USER)),
            ("(b) LIST, then STATUS per folder", acc_plain, plain,
             curl_list_then_status(plain, ca, PLAIN_USER)),
        ]
        for title, acc_id, imap, curl_argv in cases:
            reused = check(srv, acc_id, imap, ca, curl_argv)
            ours = program_get(srv, f"/server/mail-accounts/{acc_id}/folders")
            interleaved(3, {"ours": ours, "curl": curl_argv})  # warm Dovecot's indexes and caches
            before = load()
            t = interleaved(args.runs, {"ours": ours, "curl": curl_argv})
            print(f"{title} (curl: {reused + 1} transfers on one connection), load {before} -> {load()}")
            print(f"  sequential  kvt-server {ms(t['ours'])}   curl {ms(t['curl'])}   "
                  f"ratio {ratio(t['ours'], t['curl']):.2f} (goal <= 1.2)")
            before = load()
            ours_b = at_once(args.batches, args.at_once, ours)
            curl_b = at_once(args.batches, args.at_once, curl_argv)
            print(f"  {args.at_once} at once   kvt-server {ms(ours_b)}   curl {ms(curl_b)}   "
                  f"ratio {ratio(ours_b, curl_b):.2f}   (per batch), load {before} -> {load()}")
    finally:
        if srv:
            srv.stop()
        for p in peers:
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
