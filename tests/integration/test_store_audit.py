"""The audit trail under load and faults, against the real program: every answered public call
has its committed row even after kill -9, a database locked by another process turns public
answers into failures without rows while the status endpoint keeps answering, the row limit and
the field caps."""

import sqlite3
import threading
import time
import urllib.parse

from test_api_fixtures import ca, db_connect, srv, start_api_server  # noqa: F401


def refused_call(srv, ext, user_agent="kvt-test"):  # noqa: F811
    """A public call that the disabled API refuses (503), each one audited; returns the status."""
    return srv.request("GET", f"/api/mails?account_id=a%40b&extension_id={ext}&extension_version=1",
                       headers={"User-Agent": user_agent}, timeout=30).status


def test_every_answered_call_keeps_its_row_through_kill(srv):  # noqa: F811
    answered, errors, stop, killed = [], [], threading.Event(), threading.Event()
    lock = threading.Lock()

    def load(worker):
        conn = srv.connection(timeout=30)
        n = 0
        while not stop.is_set():
            ext = f"w{worker}-{n}"
            n += 1
            try:
                status = srv.request("GET", f"/api/mails?account_id=a%40b&extension_id={ext}&extension_version=1",
                                     conn=conn).status
            except Exception as e:  # after the kill the process is gone: that call has no answer
                if not killed.is_set():
                    errors.append(repr(e))
                return
            with lock:
                answered.append((ext, status))

    threads = [threading.Thread(target=load, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 30
    while len(answered) < 2000 and time.monotonic() < deadline:
        time.sleep(0.05)
    killed.set()
    srv.proc.kill()  # SIGKILL, in the middle of the load
    srv.proc.wait(timeout=10)
    stop.set()
    for t in threads:
        t.join(timeout=30)

    assert not errors, errors[:3]
    assert len(answered) >= 100
    assert {status for _, status in answered} == {503}
    with sqlite3.connect(srv.db_path) as c:
        assert c.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        stored = dict(c.execute("SELECT extension_id, response_status FROM audit_logs").fetchall())
    missing = [ext for ext, _ in answered if stored.get(ext) != 503]
    assert not missing, f"{len(missing)} answered calls without their row, e.g. {missing[:5]}"


def test_locked_database(srv):  # noqa: F811
    """Another process holds the database: public answers wait at most the busy timeout and then
    fail without a row, while the status endpoint answers at once with the database as "error"."""
    assert refused_call(srv, "before") == 503
    holder = sqlite3.connect(srv.db_path, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        results = {}

        def public():
            results["public"] = srv.request("GET", "/api/mails?account_id=a%40b&extension_id=during&extension_version=1",
                                            timeout=30)

        t = threading.Thread(target=public)
        t.start()
        for _ in range(3):
            started = time.monotonic()
            r = srv.request("GET", "/api/status", timeout=10)
            assert time.monotonic() - started < 1 + 1  # within a second, plus a margin
            data = r.json()["data"]
            assert (r.status, data["status"], data["database"]["status"]) == (200, "healthy", "error")
        t.join(timeout=30)
        r = results["public"]
        env = r.json()
        assert (r.status, env["success"], env["code"], env["message"]) == (500, False, 500, "Failed to write audit log")
    finally:
        holder.close()
    assert "Failed to write audit log: database is locked" in srv.stderr()
    assert srv.request("GET", "/api/status").json()["data"]["database"]["status"] == "connected"
    assert refused_call(srv, "after") == 503
    with db_connect(srv) as conn:
        assert [r[0] for r in conn.execute("SELECT extension_id FROM audit_logs ORDER BY id")] == ["before", "after"]


def test_row_limit_drops_the_oldest(start_api_server):  # noqa: F811
    srv = start_api_server(config={"audit": {"max_rows": 3}})  # noqa: F811
    for i in range(7):
        assert refused_call(srv, f"e{i}") == 503
    got = srv.json("GET", "/server/audit-logs")[1]
    assert got["total"] == 3
    assert [row["extension_id"] for row in got["logs"]] == ["e6", "e5", "e4"]


def test_stored_fields_are_capped(srv):  # noqa: F811
    long_ext = "é" * 700  # 1,400 bytes: cut at 1,024 bytes, between two characters
    agent = "a" * 5000
    status = srv.request("GET", "/api/mails?account_id=a%40b&extension_version=1&extension_id="
                         + urllib.parse.quote(long_ext), headers={"User-Agent": agent}).status
    assert status == 503
    with db_connect(srv) as conn:
        ua, ext, body, ua_bytes, ext_bytes, body_bytes = conn.execute(
            "SELECT user_agent, extension_id, request_body, length(CAST(user_agent AS BLOB)), "
            "length(CAST(extension_id AS BLOB)), length(CAST(request_body AS BLOB)) FROM audit_logs").fetchone()
    assert (ua_bytes, ext_bytes) == (1024, 1024)
    # Read back as text, so every cut fell between two characters.
    assert ua == "a" * 1024 and ext == "é" * 512
    assert body_bytes <= 1024 and body.startswith('{"account_id":"a@b","extension_id":"')
