"""The console's door: only the browser that opened the link printed at start gets into the
console API; other local users, other sites' pages and old links get nothing."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import time

import pytest

import kvt

LOCKED = {"error": "console locked: open the link that KVT Server printed when it started"}


def server_routes(srv):
    """Every console route the program documents, with its parameters filled in."""
    doc = srv.request("GET", "/api/openapi.json").json()
    for path, ops in doc["paths"].items():
        if path.startswith("/server"):
            for method in ops:
                if method in ("get", "post", "put", "patch", "delete"):
                    yield method.upper(), re.sub(r"\{[^}]+\}", "1", path)


def cookie_attributes(set_cookie):
    name_value, *attrs = [part.strip() for part in set_cookie.split(";")]
    return name_value, {a.split("=")[0].lower(): (a.split("=", 1)[1] if "=" in a else True) for a in attrs}


@pytest.fixture(scope="module")
def locked(tmp_path_factory):
    srv = kvt.start_server(tmp_path_factory.mktemp("locked"))
    yield srv
    srv.stop()


def test_the_link_opens_a_session_and_leaves_the_address_bar(locked):
    link = locked.console_link()
    key = link.split("?key=", 1)[1]
    assert len(key) >= 22  # at least 128 bits in base64
    r = locked.request("GET", "/?key=" + key, headers={"User-Agent": "journey-browser/1.0"}, session=False)
    assert r.status == 303
    assert r.header("Location") == "/"
    name_value, attrs = cookie_attributes(r.header("Set-Cookie"))
    name, value = name_value.split("=", 1)
    assert name == f"kvt_session_{locked.port}"
    assert key not in value and len(value) >= 22
    assert attrs == {"max-age": str(30 * 24 * 3600), "path": "/", "httponly": True, "samesite": "Strict"}
    status, settings = locked.json("GET", "/server/settings", headers={"Cookie": name_value})
    assert status == 200 and settings["id"] == 1


def test_without_a_session_every_console_route_is_refused(locked):
    routes = list(server_routes(locked)) + [("GET", "/server/no-such-route"), ("OPTIONS", "/server/settings")]
    assert ("GET", "/server/settings/token") in routes
    for method, target in routes:
        for cookie in (None, f"kvt_session_{locked.port}=made-up", f"kvt_session_{locked.port}="):
            headers = {"Cookie": cookie} if cookie else {}
            r = locked.request(method, target, headers=headers, body=b"{}", session=False)
            assert (r.status, r.json()) == (401, LOCKED), (method, target, cookie)
            assert r.header("Set-Cookie") is None
    # What holds nothing secret stays open: the console's files and the public API's open routes.
    assert locked.request("GET", "/", session=False).status == 200
    assert locked.request("GET", "/api/status", session=False).status == 200
    assert locked.request("GET", "/api/openapi.json", session=False).status == 200


@pytest.mark.parametrize("key", ["wrong", "", "A" * 32])
def test_a_wrong_key_answers_the_locked_page_and_sets_nothing(locked, key):
    r = locked.request("GET", "/?key=" + key, session=False)
    assert r.status == 401
    assert r.header("Set-Cookie") is None
    assert b"<html" in r.body.lower()


def test_a_session_cookie_from_a_foreign_page_is_refused(locked):
    cookie = {"Cookie": locked.login()}
    for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"}):
        r = locked.request("GET", "/server/settings/token", headers={**cookie, **headers})
        assert (r.status, r.json()) == (403, {"error": "Forbidden"}), headers


@pytest.mark.skipif(not (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("runuser")
                         and shutil.which("curl")), reason="needs root, runuser and curl")
def test_another_system_user_is_refused_on_every_console_route(locked):
    """Another local user can reach the port but cannot read the program's output, so it has no
    link and no cookie."""
    for method, target in list(server_routes(locked)):
        proc = subprocess.run(
            ["runuser", "-u", "nobody", "--", "curl", "-s", "-X", method, "-w", "\n%{http_code}",
             "-H", "Content-Type: application/json", "-d", "{}", locked.base_url + target],
            capture_output=True, text=True, timeout=60)
        body, _, code = proc.stdout.rpartition("\n")
        assert (code, json.loads(body)) == ("401", LOCKED), (method, target, proc.stderr)


def test_sessions_are_listed_and_signing_out_everywhere_ends_them_all(start_kvt):
    srv = start_kvt()
    link = srv.console_link()
    target = link[link.index("/?key="):]
    first = srv.request("GET", target, headers={"User-Agent": "first browser"}, session=False)
    second = srv.request("GET", target, headers={"User-Agent": "second browser"}, session=False)
    cookies = [cookie_attributes(r.header("Set-Cookie"))[0] for r in (first, second)]
    assert cookies[0] != cookies[1]

    status, listed = srv.json("GET", "/server/sessions", headers={"Cookie": cookies[1]})
    assert status == 200
    # The most recently used first; of two used in the same second, the newer.
    assert [(s["user_agent"], s["current"]) for s in listed["sessions"]] == [
        ("second browser", True), ("first browser", False)]

    r = srv.request("DELETE", "/server/sessions", headers={"Cookie": cookies[1]})
    assert (r.status, r.json()) == (200, {"ended": 2, "message": "Signed out everywhere"})
    name_value, attrs = cookie_attributes(r.header("Set-Cookie"))
    assert name_value == f"kvt_session_{srv.port}=" and attrs["max-age"] == "0"
    for cookie in cookies:
        r = srv.request("GET", "/server/settings", headers={"Cookie": cookie})
        assert (r.status, r.json()) == (401, LOCKED)
    # The printed link still opens a new session.
    again = srv.request("GET", target, session=False)
    assert again.status == 303
    assert srv.json("GET", "/server/settings", headers={"Cookie": again.header("Set-Cookie").split(";")[0]})[0] == 200


def test_a_session_outlives_a_restart_until_thirty_days_unused(start_kvt, tmp_path):
    db = tmp_path / "data" / "kvt.db"
    env = {"KVT_DB_PATH": str(db)}
    first = start_kvt(env=env, sub="first")
    kept = first.login()
    stale = first.login()
    old_link = first.console_link()
    first.stop()
    # The second session was last used 31 days ago.
    with sqlite3.connect(db) as c:
        c.execute("UPDATE console_sessions SET last_used_at = ? WHERE id = (SELECT MAX(id) FROM console_sessions)",
                  (int(time.time()) - 31 * 24 * 3600,))
    second = start_kvt(env=env, sub="second", port=first.port)  # the cookie names its port
    assert second.json("GET", "/server/settings", headers={"Cookie": kept})[0] == 200
    r = second.request("GET", "/server/settings", headers={"Cookie": stale})
    assert (r.status, r.json()) == (401, LOCKED)
    # The link of the earlier run opens nothing now; this run printed a new one.
    assert second.console_link() != old_link
    r = second.request("GET", old_link[old_link.index("/?key="):], session=False)
    assert r.status == 401 and r.header("Set-Cookie") is None


def test_the_database_keeps_no_session_cookie_and_no_link_key(start_kvt, tmp_path):
    srv = start_kvt(env={"KVT_DB_PATH": str(tmp_path / "data" / "kvt.db")})
    cookie = srv.login()
    key = srv.console_link().split("?key=", 1)[1]
    value = cookie.split("=", 1)[1]
    assert srv.json("GET", "/server/sessions")[0] == 200
    for path in (tmp_path / "data").iterdir():
        data = path.read_bytes()
        assert value.encode() not in data and key.encode() not in data, path


def test_an_open_console_warns_and_needs_no_link(start_kvt):
    srv = start_kvt(config={"console": {"require_key": False}})
    assert srv.console_link() is None
    assert "Console: " not in srv.stderr()
    assert "Warning: the console is open to every local user" in srv.stderr()
    assert srv.json("GET", "/server/settings", session=False)[0] == 200
    # A key means nothing then.
    r = srv.request("GET", "/?key=anything", session=False)
    assert r.status == 200 and r.header("Set-Cookie") is None
