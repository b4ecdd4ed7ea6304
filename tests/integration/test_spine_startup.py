"""Start-up: the start message, the configuration warning, fatal failures and migrations."""

import os
import pathlib
import re
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

import kvt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from peers.make_v1_db import VERSION_TABLE  # noqa: E402

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
MAKE_V1_DB = pathlib.Path(__file__).resolve().parents[1] / "peers" / "make_v1_db.py"
# The version row of the runner's own table, then one row a migration script.
MIGRATIONS_DIR = pathlib.Path(__file__).resolve().parents[2] / "server" / "src" / "db" / "migrations"
VERSIONS = [0] + sorted(int(p.name.split("_")[0]) for p in MIGRATIONS_DIR.glob("*.sql"))


def versions(db_path):
    with sqlite3.connect(db_path) as c:
        return c.execute(f"SELECT id, version_id, is_applied, tstamp FROM {VERSION_TABLE} ORDER BY id").fetchall()


def columns(db_path, table):
    with sqlite3.connect(db_path) as c:
        return [row[1] for row in c.execute(f"PRAGMA table_info({table})")]


def test_start_message_goes_to_stderr_with_the_url_and_the_console_link(kvt_server):
    url = f"http://127.0.0.1:{kvt_server.port}"
    assert re.fullmatch(STAMP + re.escape(f"KVT Server running on {url}") + "\n"
                        + STAMP + re.escape(f"Console: {url}/?key=") + r"[A-Za-z0-9_-]{32}\n",
                        kvt_server.stderr())
    assert kvt_server.stdout() == ""


def test_defaults_announce_127_0_0_10_port_8080(tmp_path):
    srv = kvt.start_server(tmp_path, env={"KVT_HOST": None, "KVT_PORT": None, "KVT_DB_PATH": None},
                           host="127.0.0.10", port=8080, wait=False)
    try:
        err = srv.wait_for_output(lambda t: "running on" in t, stream="stderr")
        assert re.match(STAMP + re.escape("KVT Server running on http://127.0.0.10:8080") + "\n", err)
        if kvt._wait_listening("127.0.0.10", 8080, srv.proc, 10):
            status = srv.request("GET", "/api/status").json()["data"]
            assert status["server"] == {"host": "127.0.0.10", "port": 8080}
            assert status["database"]["path"] == "./db/kvt.db"
            assert (srv.cwd / "db" / "kvt.db").is_file()
        else:  # something else holds 8080 on this machine: the listener failure is reported
            assert "Server failed: listen tcp 127.0.0.10:8080: bind: address already in use" in srv.stderr()
    finally:
        srv.stop()


def test_config_warning_goes_to_stdout_and_start_goes_on(start_kvt):
    srv = start_kvt(env={"KVT_HOST": None}, config='{"server":{"port":"9000","host":"127.0.0.1"}}')
    lines = srv.stdout().splitlines()
    assert lines[0].startswith("Warning: Failed to parse config file: ")
    status = srv.request("GET", "/api/status").json()["data"]
    assert status["server"] == {"host": "127.0.0.1", "port": srv.port}


def test_environment_port_wins_over_the_file(start_kvt):
    # A loopback address of its own, so that port 9100 is very likely free.
    srv = start_kvt(env={"KVT_PORT": "9100"}, config={"server": {"port": 9000}}, host="127.0.0.77", port=9100)
    assert srv.request("GET", "/api/status").json()["data"]["server"] == {"host": "127.0.0.77", "port": 9100}


@pytest.mark.parametrize("case", ["unusable db dir", "port taken", "port above 65535", "bad host"])
def test_fatal_failures_end_with_status_1(tmp_path, case):
    host, port, env = "127.0.0.1", kvt.free_port(), {}
    holder = None
    if case == "unusable db dir":
        blocker = tmp_path / "file"
        blocker.write_text("not a directory")
        env["KVT_DB_PATH"] = str(blocker / "db" / "kvt.db")
    elif case == "port taken":
        holder = socket.socket()
        holder.bind((host, port))
        holder.listen()
    elif case == "port above 65535":
        port = 70000
    else:
        host = "host.invalid"
    try:
        code, out, err = kvt.run_to_exit(tmp_path, env=env, host=host, port=port)
    finally:
        if holder:
            holder.close()
    assert code == 1
    lines = err.splitlines()
    if case == "unusable db dir":
        assert len(lines) == 1
        assert re.fullmatch(STAMP + "Failed to initialize database: failed to create database directory: .+",
                            lines[0])
        return
    # The start message and the console link are written before listening, so they precede the
    # listener failure.
    assert len(lines) == 3
    assert re.fullmatch(STAMP + re.escape(f"KVT Server running on http://{host}:{port}"), lines[0])
    assert re.fullmatch(STAMP + re.escape(f"Console: http://{host}:{port}/?key=") + r"\S+", lines[1])
    want = {
        "port taken": f"Server failed: listen tcp {host}:{port}: bind: address already in use",
        "port above 65535": "Server failed: listen tcp: address 70000: invalid port",
        "bad host": "Server failed: listen tcp: lookup host.invalid: ",
    }[case]
    assert re.fullmatch(STAMP + re.escape(want) + ".*", lines[2]), lines[2]


def test_a_new_database_gets_every_migration_once(start_kvt, tmp_path):
    db = tmp_path / "fresh" / "nested" / "kvt.db"
    srv = start_kvt(env={"KVT_DB_PATH": str(db)})
    first = versions(db)
    assert [(v, applied) for _, v, applied, _ in first] == [(v, 1) for v in VERSIONS]
    assert columns(db, "mail_accounts") == ["id", "name", "imap_host", "imap_port", "smtp_host", "smtp_port",
                                            "email", "app_password", "created_at", "updated_at", "save_sent"]
    srv.stop()
    start_kvt(env={"KVT_DB_PATH": str(db)})
    assert versions(db) == first


@pytest.mark.parametrize("source", ["environment", "config.json"])
def test_a_database_path_outside_ascii(start_kvt, tmp_path, source):
    db = tmp_path / "donn\u00e9es-\u043a\u043b\u044e\u0447" / "\u2709.db"
    if source == "environment":
        srv = start_kvt(env={"KVT_DB_PATH": str(db)})
    else:
        srv = start_kvt(env={"KVT_DB_PATH": None}, config={"database": {"path": str(db)}})
    status = srv.request("GET", "/api/status").json()["data"]["database"]
    assert status == {"path": str(db), "status": "connected"}
    assert [v for _, v, _, _ in versions(db)] == VERSIONS


def test_a_version_1_database_is_brought_up_to_date(start_kvt, tmp_path):
    db = tmp_path / "old" / "kvt.db"
    subprocess.run(["/usr/bin/python3", str(MAKE_V1_DB), str(db), "--port", "1993"], check=True)
    with sqlite3.connect(db) as c:
        before = c.execute("SELECT id, created_at, updated_at FROM mail_accounts").fetchall()
    start_kvt(env={"KVT_DB_PATH": str(db)})
    assert [v for _, v, _, _ in versions(db)] == VERSIONS
    assert columns(db, "audit_logs")[-4:] == ["extension_id", "extension_version", "token_name", "token_id"]
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT id, created_at, updated_at, imap_port, smtp_host, smtp_port, save_sent "
                         "FROM mail_accounts").fetchall()
    assert rows == [before[0] + (1993, "", 587, 1)]


def test_the_browser_is_opened_on_the_url(start_kvt, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened.txt"
    opener = bin_dir / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {opened}.part && mv {opened}.part {opened}\n")
    opener.chmod(0o755)
    srv = start_kvt(env={"KVT_NO_BROWSER": None, "PATH": f"{bin_dir}:{os.environ['PATH']}"})
    deadline = time.monotonic() + 10
    while not opened.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    # The browser opens the console link, which lets it in.
    assert opened.read_text() == srv.console_link() + "\n"
    assert srv.alive()


def test_two_programs_started_at_once_on_a_new_database_both_start(start_kvt, tmp_path):
    db = tmp_path / "shared" / "kvt.db"
    servers = [start_kvt(env={"KVT_DB_PATH": str(db)}, sub=f"at-once-{i}", wait=False) for i in range(2)]
    for srv in servers:
        assert kvt._wait_listening(srv.host, srv.port, srv.proc, kvt.START_TIMEOUT), srv.stderr()
    assert [v for _, v, _, _ in versions(db)] == VERSIONS
    for srv in servers:
        assert srv.json("GET", "/server/settings")[0] == 200
