"""GET /api/status: the record, its values, and that it stays open and leaves no audit row."""

import json
import os
import re
import sqlite3
import time

import kvt

DURATION = re.compile(r"(?:(\d+)h)?(?:(\d+)m)?(?:([0-9.]+)s)?|([0-9.]+)(ms|µs|ns)")


def seconds(text):
    m = DURATION.fullmatch(text)
    assert m, text
    if m.group(5):
        return float(m.group(4)) * {"ms": 1e-3, "µs": 1e-6, "ns": 1e-9}[m.group(5)]
    return int(m.group(1) or 0) * 3600 + int(m.group(2) or 0) * 60 + float(m.group(3) or 0)


def keys(obj):
    return list(obj.keys())


def test_status_record(start_kvt):
    srv = start_kvt(config={"app": {"name": "Mail Box", "version": "1.2.3", "environment": "test"}})
    r = srv.request("GET", "/api/status")
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    body = json.loads(r.body)
    assert r.body == json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"
    assert keys(body) == ["success", "data"]
    data = body["data"]
    assert keys(data) == ["status", "timestamp", "uptime", "app", "server", "database", "runtime"]
    assert body["success"] is True and data["status"] == "healthy"
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z", data["timestamp"])
    assert seconds(data["uptime"]) > 0
    assert data["app"] == {"name": "Mail Box", "version": "1.2.3", "environment": "test"}
    assert keys(data["server"]) == ["host", "port"]
    assert data["server"] == {"host": "127.0.0.1", "port": srv.port}
    assert data["database"] == {"path": srv.db_path, "status": "connected"}
    rt = data["runtime"]
    assert keys(rt) == ["goos", "goarch", "go_version", "cpus", "goroutines", "memory_alloc", "memory_sys"]
    assert rt["goos"] == kvt.target_os()
    assert rt["goarch"] == {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, os.uname().machine)
    assert rt["go_version"]
    assert rt["cpus"] == len(os.sched_getaffinity(0))
    assert rt["goroutines"] >= 1
    kvt.skip_memory_figures()
    assert 0 < rt["memory_alloc"] <= rt["memory_sys"]


def test_uptime_grows_and_timestamps_follow(kvt_server):
    first = kvt_server.request("GET", "/api/status").json()["data"]
    second = kvt_server.request("GET", "/api/status").json()["data"]
    assert seconds(second["uptime"]) > seconds(first["uptime"])
    assert second["timestamp"] >= first["timestamp"]


def test_open_to_every_caller_and_never_audited(kvt_server):
    for headers in ({}, {"X-API-Token": "wrong"}, {"Authorization": "Bearer wrong"}):
        r = kvt_server.request("GET", "/api/status", headers=headers)
        assert (r.status, r.json()["success"]) == (200, True)
    # Enabled with a token: the status endpoint still needs none.
    assert kvt_server.json("PUT", "/server/settings", {"enabled": True})[0] == 200
    assert kvt_server.json("POST", "/server/settings/regenerate-token")[0] == 200
    assert kvt_server.request("GET", "/api/status", headers={"X-API-Token": "wrong"}).status == 200
    with sqlite3.connect(kvt_server.db_path) as c:
        assert c.execute("SELECT COUNT(*) FROM audit_logs").fetchone() == (0,)


def test_a_lost_database_reads_as_error(kvt_server):
    os.remove(kvt_server.db_path)
    r = kvt_server.request("GET", "/api/status")
    data = r.json()["data"]
    assert (r.status, data["status"], data["database"]["status"]) == (200, "healthy", "error")


def test_a_database_locked_by_another_process_reads_as_error(kvt_server):
    # The first answer comes just before the lock: a success may stand for a moment, so the
    # answers that follow must turn to "error" while the lock is held.
    assert kvt_server.request("GET", "/api/status").json()["data"]["database"]["status"] == "connected"
    holder = sqlite3.connect(kvt_server.db_path, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        deadline = time.monotonic() + 5
        while True:
            r = kvt_server.request("GET", "/api/status")
            data = r.json()["data"]
            assert (r.status, data["status"]) == (200, "healthy")
            if data["database"]["status"] == "error" or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert data["database"]["status"] == "error"
    finally:
        holder.close()
    assert kvt_server.request("GET", "/api/status").json()["data"]["database"]["status"] == "connected"
