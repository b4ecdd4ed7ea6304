"""Stopping: a stop request lets requests in flight end, leaves the whole database in kvt.db and
ends with status 0; a second request ends the program at once."""

import pathlib
import shutil
import signal
import socket
import sqlite3
import threading
import time

import kvt
import pytest
from test_api_fixtures import SilentServer, ca, create_account, start_api_server  # noqa: F401

pytestmark = pytest.mark.skipif(bool(kvt.WRAPPER), reason="Wine does not turn POSIX signals into the "
                                "console events that the Windows build stops on")

STOPPED = "KVT Server stopped"


def send_in_background(srv, method, target):
    """Starts one request on a thread; the result holds its (status, body) or the OSError."""
    result = {}

    def run():
        try:
            result["answer"] = srv.json(method, target)
        except OSError as e:
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


def refuses_connections(srv):
    try:
        with socket.create_connection((srv.host, srv.port), timeout=1):
            return False
    except OSError:
        return True


def wait_until(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def stalled_request(start_api_server, mail_deadline_ms):  # noqa: F811
    """A server with one request in flight, waiting on a mail server that stays silent until its
    reply deadline; returns the server and the request's thread and result."""
    deadline = str(mail_deadline_ms)
    srv = start_api_server(env={"KVT_MAIL_CONNECT_TIMEOUT_MS": deadline, "KVT_MAIL_REPLY_TIMEOUT_MS": deadline})
    silent = SilentServer()
    account = create_account(srv, imap_host=silent.host, imap_port=silent.port,
                             smtp_host=silent.host, smtp_port=silent.port, email="stalled@example.test")
    t, result = send_in_background(srv, "GET", f"/server/mail-accounts/{account['id']}/emails")
    assert silent.accepted.wait(30)
    return srv, t, result


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_leaves_every_row_in_the_database_file(start_api_server, tmp_path, sig):  # noqa: F811
    srv = start_api_server()
    account = create_account(srv, email="kept@example.test")
    srv.proc.send_signal(sig)
    assert srv.proc.wait(timeout=30) == 0
    assert STOPPED in srv.stderr().splitlines()[-1]
    db = pathlib.Path(srv.db_path)
    wal = db.with_name(db.name + "-wal")
    assert not wal.exists() or wal.stat().st_size == 0
    # A copy of the database file alone, as a backup takes it, holds the account.
    copy = tmp_path / "backup.db"
    shutil.copy(db, copy)
    with sqlite3.connect(copy) as conn:
        rows = conn.execute("SELECT id, email FROM mail_accounts").fetchall()
    assert rows == [(account["id"], "kept@example.test")]


def test_a_request_in_flight_gets_its_answer_before_the_stop(start_api_server):  # noqa: F811
    # The request ends with its own reply deadline, within the time a stop gives requests in flight.
    srv, t, result = stalled_request(start_api_server, 500)
    srv.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: refuses_connections(srv), "new connections were still accepted after the stop request")
    t.join(30)
    status, body = result["answer"]
    assert status == 500 and body["error"].endswith(": timeout"), body
    assert srv.proc.wait(timeout=30) == 0
    assert STOPPED in srv.stderr()


def test_a_request_that_outlasts_the_stop_is_cut_off(start_api_server):  # noqa: F811
    srv, t, result = stalled_request(start_api_server, 120000)
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(timeout=60) == 0
    assert STOPPED in srv.stderr()
    t.join(30)
    assert "error" in result, result  # the connection closed without an answer


def test_a_second_stop_request_ends_the_program_at_once(start_api_server):  # noqa: F811
    srv, _, _ = stalled_request(start_api_server, 120000)
    srv.proc.send_signal(signal.SIGTERM)
    wait_until(lambda: refuses_connections(srv), "new connections were still accepted after the stop request")
    srv.proc.send_signal(signal.SIGINT)
    assert srv.proc.wait(timeout=30) == 128 + signal.SIGINT
    assert STOPPED not in srv.stderr()
