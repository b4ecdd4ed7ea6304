"""The IMAP mailbox reader against a real Dovecot over TLS, through the imap-probe tool.

Needs KVT_TOOLS_DIR (the build's tools directory holding imap-probe).
"""

import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import kvt  # noqa: E402
from peers.ca import make_ca  # noqa: E402
from peers.dovecot import Dovecot  # noqa: E402


PROBE = kvt.tool_path("imap-probe")

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="imap-probe not built (KVT_TOOLS_DIR)")

QUOTE_PASSWORD = 'pa"ss\\word'
UTF8_PASSWORD = 'p\u00e4ss w\u00f6rd"'
WINDOW_SIZES = (0, 5, 19, 20, 21, 45)


def message(subject, body="hello", frm="Ann Lee <ann@example.org>",
            to="Bob <bob@example.org>", date="Mon, 2 Jan 2006 15:04:05 -0700", extra=""):
    head = f"From: {frm}\r\nTo: {to}\r\nSubject: {subject}\r\n"
    if date:
        head += f"Date: {date}\r\n"
    return (head + extra + "\r\n" + body + "\r\n").encode("utf-8")


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):
    users = {f"m{m}@x": "pw" for m in WINDOW_SIZES}
    users.update({"search@x": "pw", "read@x": "pw", "enc@x": "pw", "big@x": "pw",
                  "quote@x": QUOTE_PASSWORD, "utf@x": UTF8_PASSWORD})
    server = Dovecot(tmp_path_factory.mktemp("dovecot"), ca, users=users)
    for m in WINDOW_SIZES:
        server.add_messages(f"m{m}@x", [message(f"msg {i}") for i in range(1, m + 1)])
    server.add_messages("search@x", [message(f"hit {i}", body="a needle here") if i % 4 else
                                     message(f"miss {i}", body="hay only")
                                     for i in range(1, 161)])
    server.add_messages("read@x", [message("first"), message("second", body="open me")])
    server.add_messages("enc@x", [
        message("=?ISO-8859-1?Q?Caf=E9_cr=E8me?=", frm="=?UTF-8?B?SsO8cmdlbg==?= <j@example.org>",
                to="one@example.org, Two <two@example.org>, three@example.org"),
        message("=?KOI8-R?B?8NLJ18XU?=", frm="plain@example.org", date="Tue, 3 Jan 2006 10:00:00 +0000"),
        message("no date", date=None),
    ])
    server.start()
    yield server
    server.stop()


def probe(ca, *args, env=None, timeout=60):
    """Runs imap-probe; returns (exit status, parsed JSON or the output text)."""
    proc = kvt.run_tool([PROBE, *args], env=env or ca.env(), timeout=timeout)
    out = proc.stdout.decode("utf-8").strip()
    try:
        return proc.returncode, json.loads(out)
    except ValueError:
        return proc.returncode, out


def run(imap, op, user, *args, password=None):
    return probe(imap.ca, op, imap.host, imap.port, user,
                 imap.users[user] if password is None else password, *args)


@pytest.mark.parametrize("count,page,ids", [
    (0, 1, []),
    (5, 1, range(1, 6)),
    (19, 1, range(1, 20)),
    (20, 1, range(1, 21)),
    (21, 1, range(2, 22)),
    (21, 2, [1]),
    (45, 1, range(26, 46)),
    (45, 2, range(6, 26)),
    (45, 3, range(1, 6)),
    (45, 4, []),
    (5, 2, []),
])
def test_pages_count_from_the_newest_message(imap, count, page, ids):
    status, got = run(imap, "list", f"m{count}@x", page, 20)
    assert status == 0, got
    assert got["total"] == count
    assert got["page"] == page
    assert got["page_size"] == 20
    assert [e["id"] for e in got["emails"]] == [str(i) for i in ids]
    assert [e["subject"] for e in got["emails"]] == [f"msg {i}" for i in ids]


def test_summary_fields(imap):
    status, got = run(imap, "list", "enc@x", 1, 20)
    assert status == 0, got
    first, second, third = got["emails"]
    assert first["subject"] == "Caf\u00e9 cr\u00e8me"
    assert first["from"] == "J\u00fcrgen <j@example.org>"
    assert first["to"] == "one@example.org"
    assert first["date"] == "2006-01-02T15:04:05-07:00"
    assert first["is_read"] is False
    assert "text_body" not in first
    assert second["subject"] == "\u041f\u0440\u0438\u0432\u0435\u0442"
    assert second["from"] == "plain@example.org"
    assert second["date"] == "2006-01-03T10:00:00Z"
    assert third["date"] == "0001-01-01T00:00:00Z"


def test_search_keeps_the_first_fifty_hits(imap):
    status, got = run(imap, "search", "search@x", "needle")
    assert status == 0, got
    hits = [i for i in range(1, 161) if i % 4][:50]
    assert [e["id"] for e in got] == [str(i) for i in hits]
    assert [e["subject"] for e in got] == [f"hit {i}" for i in hits]
    assert all(e["to"] == "" for e in got)
    assert all(e["from"] == "Ann Lee <ann@example.org>" for e in got)


@pytest.mark.parametrize("query", ["no such words", "n\u00e4dle", 'say "hi" \\ there'])
def test_search_without_hits_is_an_empty_list(imap, query):
    assert run(imap, "search", "search@x", query) == (0, [])


def test_opening_a_message_marks_it_read(imap):
    assert imap.flags("read@x", 2) == ""
    status, got = run(imap, "get", "read@x", 2)
    assert status == 0, got
    assert got["id"] == "2"
    assert got["subject"] == "second"
    assert got["to"] == "bob@example.org"
    assert got["text_body"] == "open me\r\n"
    assert got["is_read"] is True
    assert imap.flags("read@x", 2) == "S"
    assert imap.flags("read@x", 1) == ""
    status, page = run(imap, "list", "read@x", 1, 20)
    assert [e["is_read"] for e in page["emails"]] == [False, True]


@pytest.mark.parametrize("number", [0, 3, 4294967295])
def test_a_missing_message_is_not_found(imap, number):
    assert run(imap, "get", "read@x", number) == (1, "message not found")


@pytest.mark.parametrize("user", ["quote@x", "utf@x"])
def test_passwords_that_need_quoting_or_a_literal(imap, user):
    assert run(imap, "test", user) == (0, "ok")
    status, got = run(imap, "test", user, password=imap.users[user] + "x")
    assert status == 1
    assert got.startswith("login failed: ")


def test_wrong_password_fails_login_and_still_logs_out(imap):
    assert run(imap, "test", "read@x", password="wrong") == (1, "login failed: Authentication failed.")
    status, got = run(imap, "list", "read@x", 1, 20, password="wrong")
    assert (status, got) == (1, "login failed: Authentication failed.")
    assert "Aborted login by logging out (auth failed" in imap.log()


def test_certificate_for_another_name_fails_before_login(ca, tmp_path):
    server = Dovecot(tmp_path, ca, users={"u@x": "pw"}, cert=(ca.wrong_cert, ca.wrong_key))
    with server:
        status, got = probe(ca, "test", server.host, server.port, "u@x", "pw")
        log = server.log()
    assert status == 1
    assert got.startswith("failed to connect: "), got
    assert "certificate" in got
    assert "Login:" not in log and "auth failed" not in log


def test_untrusted_certificate_fails_to_connect(imap):
    env = dict(os.environ)
    env["SSL_CERT_FILE"] = "/nonexistent"
    status, got = probe(imap.ca, "test", imap.host, imap.port, "read@x", "pw", env=env)
    assert status == 1
    assert got.startswith("failed to connect: "), got


def test_refused_connection_fails_to_connect(ca):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    status, got = probe(ca, "test", "127.0.0.1", port, "u@x", "pw")
    assert status == 1
    assert got.startswith("failed to connect: "), got


class StallingServer:
    """Accepts one connection, optionally completes TLS and sends a greeting, then keeps
    silent until the client goes away."""

    def __init__(self, ca, tls, greeting):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(ca.server_cert, ca.server_key)
        self.greeting = greeting
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        try:
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            if self.greeting:
                conn.sendall(self.greeting)
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                self.received += data
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.thread.join(timeout=10)
        self.sock.close()


@pytest.mark.parametrize("tls,greeting,error,sent", [
    (False, None, "failed to connect: timeout", None),  # TLS handshake never answered
    (True, None, "failed to connect: timeout", b""),
    (True, b"* OK ready\r\n", "login failed: timeout", b'a1 LOGIN "u@x" "pw"\r\n'),
])
def test_a_silent_server_costs_a_timeout(ca, tls, greeting, error, sent):
    server = StallingServer(ca, tls, greeting)
    try:
        status, got = probe(ca, "test", "127.0.0.1", server.port, "u@x", "pw",
                            "--connect-ms", 500, "--reply-ms", 500)
    finally:
        server.close()
    assert (status, got) == (1, error)
    if sent is None:
        assert server.received.startswith(b"\x16\x03")  # a TLS ClientHello, nothing more
    else:
        assert server.received == sent


@pytest.mark.skipif(bool(kvt.WRAPPER), reason="measures the probe's peak RSS as a child process; "
                    "under Wine the child is Wine's loader and its memory is Wine's too")
def test_a_large_message_is_read_with_bounded_memory(imap):
    import base64
    attachment = base64.encodebytes(os.urandom(7_500_000)).replace(b"\n", b"\r\n")
    raw = (b"From: big@example.org\r\nTo: you@example.org\r\nSubject: big\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
           b"--XX\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
           b"--XX\r\nContent-Type: application/octet-stream\r\n"
           b"Content-Transfer-Encoding: base64\r\n\r\n" + attachment + b"--XX--\r\n")
    imap.add_message("big@x", raw)
    # The probe runs under a helper process, so that its peak memory is the only one measured.
    helper = ("import resource, subprocess, sys\n"
              "p = subprocess.run(sys.argv[1:], capture_output=True)\n"
              "sys.stderr.buffer.write(p.stdout)\n"
              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    proc = subprocess.run(["/usr/bin/python3", "-c", helper, str(PROBE), "get", imap.host,
                           str(imap.port), "big@x", "pw", "1"],
                          capture_output=True, env=imap.ca.env(), timeout=120)
    got = json.loads(proc.stderr)
    assert got["text_body"] == "see attached"
    assert "html_body" not in got
    kvt.skip_memory_figures()
    peak_kib = int(proc.stdout)
    print(f"peak RSS {peak_kib} KiB for a message of {len(raw)} bytes")
    assert peak_kib * 1024 < 4 * len(raw), f"peak {peak_kib} KiB for {len(raw)} bytes"
