"""Waits that cost only their own request: silent and dripping mail servers, clients that go
away or stall, and a database locked by another process."""

import socket
import sqlite3
import threading
import time

import kvt
import pytest
from test_api_fixtures import (PASSWORD, USER, SilentServer, ca, create_account, message,  # noqa: F401
                               smtp_peer, start_api_server, start_dovecot)

SHORT = {"KVT_MAIL_CONNECT_TIMEOUT_MS": "8000", "KVT_MAIL_REPLY_TIMEOUT_MS": "8000"}


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    server = start_dovecot(tmp_path_factory.mktemp("imap"), ca, {USER: PASSWORD},
                           {USER: [message("Hello")]})
    yield server
    server.stop()


class DrippingServer(SilentServer):
    """Sends an endless greeting one byte at a time: every wait for a byte is short, the whole
    reply never ends."""

    def _serve(self, conn):
        threading.Thread(target=self._drip, args=(conn,), daemon=True).start()

    def _drip(self, conn):
        try:
            conn.sendall(b"220 ")
            while True:
                time.sleep(0.3)
                conn.sendall(b"x")
        except OSError:
            pass


def in_background(fn, *args):
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("r", fn(*args)), daemon=True)
    t.start()
    return t, result


def test_many_requests_stalled_on_mail_servers_leave_every_other_route_answering(
        start_api_server, imap, smtp_peer):  # noqa: F811
    srv = start_api_server(env=SHORT)
    silent_imap, silent_smtp = SilentServer(), SilentServer()
    silent_imap.sock.listen(128)
    silent_smtp.sock.listen(128)
    try:
        # Sixteen accounts, as an account has at most three IMAP connections open at once.
        stalled = [create_account(srv, imap_host=silent_imap.host, imap_port=silent_imap.port,
                                  smtp_host=silent_smtp.host, smtp_port=silent_smtp.port,
                                  email=f"stalled{i}@example.test") for i in range(16)]
        healthy = create_account(srv, imap, smtp_peer)
        send = {"to": "someone@example.org", "subject": "s", "body": "b"}
        calls = [in_background(srv.json, "GET", f"/server/mail-accounts/{acc['id']}/emails")
                 for acc in stalled for _ in range(3)]
        calls += [in_background(srv.json, "POST", f"/server/mail-accounts/{stalled[0]['id']}/send",
                                send) for _ in range(16)]
        deadline = time.monotonic() + 30
        while len(silent_imap.conns) < 48 or len(silent_smtp.conns) < 16:
            assert time.monotonic() < deadline, "the stalled requests did not all reach their servers"
            time.sleep(0.05)
        # Every stalled request is waiting; the rest of the program is not.
        assert srv.json("GET", "/server/mail-accounts")[0] == 200
        assert srv.json("GET", "/server/settings")[0] == 200
        assert srv.request("GET", "/api/status").status == 200
        assert srv.request("GET", "/").status == 200
        status, listing = srv.json("GET", f"/server/mail-accounts/{healthy['id']}/emails")
        assert status == 200 and listing["total"] == 1, listing
        assert all(t.is_alive() for t, _ in calls)
        for t, result in calls:
            t.join(60)
            status, body = result["r"]
            assert status == 500 and body["error"].endswith(": timeout"), body
    finally:
        silent_imap.close()
        silent_smtp.close()


def test_a_dripping_server_fails_at_the_total_deadline(start_api_server):  # noqa: F811
    srv = start_api_server(env={**SHORT, "KVT_MAIL_REPLY_TIMEOUT_MS": "2000",
                                "KVT_MAIL_TOTAL_TIMEOUT_MS": "3000"})
    drip = DrippingServer()
    try:
        acc = create_account(srv, smtp_host=drip.host, smtp_port=drip.port)
        status, body = srv.json("POST", f"/server/mail-accounts/{acc['id']}/send",
                                {"to": "a@example.org", "subject": "s", "body": "b"})
        assert status == 500
        assert body["error"] == "failed to connect: timeout", body
    finally:
        drip.close()


@pytest.mark.skipif(bool(kvt.WRAPPER), reason="under Wine on a loaded machine the closed client is "
                    "sometimes not reported to the socket's readiness wait; seen once in a full run")
def test_a_client_that_goes_away_closes_its_mail_connection(start_api_server):  # noqa: F811
    srv = start_api_server(env={"KVT_MAIL_CONNECT_TIMEOUT_MS": "60000",
                                "KVT_MAIL_REPLY_TIMEOUT_MS": "60000"})
    silent = SilentServer()
    try:
        acc = create_account(srv, imap_host=silent.host, imap_port=silent.port)
        client = socket.create_connection((srv.host, srv.port))
        client.sendall(f"GET /server/mail-accounts/{acc['id']}/emails HTTP/1.1\r\n"
                       f"Host: {srv.address}\r\nCookie: {srv.session_cookie}\r\n\r\n".encode())
        assert silent.accepted.wait(30)
        client.close()
        # The server's side of the mail connection is closed long before its 60 s deadline.
        conn = silent.conns[0]
        conn.settimeout(30)
        while conn.recv(65536):  # the TLS hello, then the end
            pass
        assert srv.request("GET", "/api/status").status == 200
    finally:
        silent.close()


@pytest.mark.parametrize("sent", [
    b"",                                                         # nothing at all
    b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: 1",         # half a header
    b"POST /api/mails/send HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{",  # half a body
    b"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n",              # one request, then idle
])
def test_a_stalling_client_is_closed_at_its_deadline(start_api_server, sent):  # noqa: F811
    srv = start_api_server(env={"KVT_HTTP_HEADER_TIMEOUT_MS": "1000", "KVT_HTTP_IDLE_TIMEOUT_MS": "1000",
                                "KVT_HTTP_BODY_TIMEOUT_MS": "1000"})
    with socket.create_connection((srv.host, srv.port), timeout=30) as s:
        s.sendall(sent)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    if sent.endswith(b"\r\n\r\n"):
        assert received.startswith(b"HTTP/1.1 200 OK")
    else:
        assert received == b""
    assert srv.request("GET", "/api/status").status == 200


def test_a_locked_database_stalls_neither_files_nor_status(start_api_server):  # noqa: F811
    srv = start_api_server()
    srv.login()  # opening a session writes to the database too
    holder = sqlite3.connect(srv.db_path, timeout=10, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        assert srv.request("GET", "/").status == 200
        status = srv.request("GET", "/api/status")
        assert status.status == 200
        assert status.json()["data"]["database"]["status"] in ("connected", "error")
        # A write waits at most the busy timeout, then says why.
        code, body = srv.json("POST", "/server/mail-accounts",
                              {"name": "n", "imap_host": "h", "email": "e@x", "app_password": "p"})
        assert code == 500 and "locked" in body["error"], body
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert srv.request("GET", "/api/status").json()["data"]["database"]["status"] == "connected"
    code, _ = srv.json("POST", "/server/mail-accounts",
                       {"name": "n", "imap_host": "h", "email": "e@x", "app_password": "p"})
    assert code == 201
