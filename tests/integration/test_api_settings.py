"""Console API: the public API's settings and access token, and the audit log pages."""

import re
import time

import pytest

from kvt import wait_past_second
from test_api_fixtures import (audit_rows, ca, db_connect, no_secret_in, set_public_api,  # noqa: F401
                               srv, start_api_server)

TOKEN_RE = re.compile(r"[A-Za-z0-9_-]{43}=")


def public_get(srv, token=None):  # noqa: F811
    headers = {"X-API-Token": token} if token else {}
    return srv.json("GET", "/api/mails?account_id=a%40b&extension_id=e&extension_version=1", headers=headers)


def test_fresh_settings_and_token(srv):  # noqa: F811
    r = srv.request("GET", "/server/settings")
    assert r.status == 200
    got = r.json()
    assert list(got) == ["id", "enabled", "has_token", "port", "created_at", "updated_at"]
    assert (got["id"], got["enabled"], got["has_token"], got["port"]) == (1, False, False, 8081)
    assert got["created_at"].endswith("Z") and got["updated_at"] == got["created_at"]
    r = srv.request("GET", "/server/settings/token")
    assert (r.status, r.text) == (200, '{"has_token":false,"token":""}\n')


def test_update_settings(srv):  # noqa: F811
    before = srv.json("GET", "/server/settings")[1]
    wait_past_second(time.time())  # updated_at has whole seconds
    status, got = srv.json("PUT", "/server/settings", {"enabled": True})
    assert status == 200
    assert (got["enabled"], got["port"], got["created_at"]) == (True, 8081, before["created_at"])
    assert got["updated_at"] > before["updated_at"]
    assert srv.json("GET", "/server/settings")[1] == got

    cases = [
        ("{}", 200, {"enabled": True, "port": 8081}),
        ('{"port":-5}', 200, {"enabled": True, "port": -5}),
        ('{"port":70000,"enabled":false}', 200, {"enabled": False, "port": 70000}),
        ('{"enabled":null}', 200, {"enabled": False, "port": 70000}),
        ('{"Enabled":true}', 200, {"enabled": True, "port": 70000}),
        ('{"port":"x"}', 400, None),
        ('{"enabled":1}', 400, None),
        ("", 400, None),
        ("nope", 400, None),
    ]
    for body, status, want in cases:
        got_status, got = srv.json("PUT", "/server/settings", body)
        assert got_status == status, body
        if want is None:
            assert got == {"error": "Invalid request body"}
        else:
            assert {k: got[k] for k in want} == want, body
            assert "auth_token" not in got
    assert srv.json("GET", "/server/settings")[1]["port"] == 70000


def test_token_flow(srv):  # noqa: F811
    srv.json("PUT", "/server/settings", {"enabled": True})
    r = srv.request("POST", "/server/settings/regenerate-token")
    assert r.status == 200 and list(r.json()) == ["auth_token", "has_token"]
    first = r.json()["auth_token"]
    assert TOKEN_RE.fullmatch(first) and r.json()["has_token"] is True
    assert srv.json("GET", "/server/settings/token") == (200, {"has_token": True, "token": first})
    settings = srv.request("GET", "/server/settings")
    assert settings.json()["has_token"] is True
    no_secret_in(settings.text, first)
    assert "auth_token" not in settings.json()

    # The token is accepted by the gate (the account is unknown: 404, past the gate).
    assert public_get(srv, first)[0] == 404
    second = srv.json("POST", "/server/settings/regenerate-token")[1]["auth_token"]
    assert second != first and TOKEN_RE.fullmatch(second)
    assert public_get(srv, first)[1]["message"] == "Invalid auth token"
    assert public_get(srv, second)[0] == 404

    r = srv.request("DELETE", "/server/settings/token")
    assert (r.status, r.text) == (200, '{"has_token":false,"message":"Token revoked successfully"}\n')
    assert srv.json("DELETE", "/server/settings/token") == (
        200, {"has_token": False, "message": "Token revoked successfully"})
    assert srv.json("GET", "/server/settings/token") == (200, {"has_token": False, "token": ""})
    assert srv.json("GET", "/server/settings")[1]["has_token"] is False
    assert public_get(srv, second)[1]["message"] == "Invalid auth token"
    # A token can be made while the public API is off; the switch is not touched.
    srv.json("PUT", "/server/settings", {"enabled": False})
    srv.json("POST", "/server/settings/regenerate-token")
    assert srv.json("GET", "/server/settings")[1]["enabled"] is False
    # The audit trail never holds the token.
    for token in (first, second):
        no_secret_in(srv.request("GET", "/server/audit-logs?page_size=100").text, token)


def test_empty_stored_token_counts_as_none(srv):  # noqa: F811
    set_public_api(srv)
    with db_connect(srv) as conn:
        conn.execute("UPDATE api_settings SET auth_token = '' WHERE id = 1")
    assert srv.json("GET", "/server/settings")[1]["has_token"] is False
    assert srv.json("GET", "/server/settings/token") == (200, {"has_token": False, "token": ""})
    assert public_get(srv, "x")[1]["message"] == "Invalid auth token"


def fill_audit(srv, n, ties=0):  # noqa: F811
    """n rows, one second apart, oldest first (ids ascending); the last `ties` share a second."""
    rows = [(None if i == 0 else f"ext{i}", f"-{max(n - i, ties)} seconds") for i in range(n)]
    with db_connect(srv) as conn:
        conn.execute("BEGIN")
        conn.executemany(
            "INSERT INTO audit_logs (endpoint, method, ip_address, user_agent, request_body, "
            "response_status, extension_id, extension_version, created_at) "
            "VALUES ('/api/mails', 'GET', '127.0.0.1:1', 'ua', '{}', 401, ?, '1', datetime('now', ?))", rows)
        conn.execute("COMMIT")


EMPTY_PAGE = {"logs": [], "page": 1, "page_size": 50, "total": 0, "total_pages": 0}


def test_audit_empty(srv):  # noqa: F811
    r = srv.request("GET", "/server/audit-logs")
    assert r.status == 200 and r.json() == EMPTY_PAGE
    assert list(r.json()) == ["logs", "page", "page_size", "total", "total_pages"]


@pytest.mark.parametrize("query, page, page_size, first_id, count", [
    ("", 1, 50, 120, 50),
    ("?page=2", 2, 50, 70, 50),
    ("?page=3", 3, 50, 20, 20),
    ("?page=4", 4, 50, None, 0),
    ("?page=0", 1, 50, 120, 50),
    ("?page=-3", 1, 50, 120, 50),
    ("?page=abc", 1, 50, 120, 50),
    ("?page=%2B2", 2, 50, 70, 50),
    ("?page=-99999999999999999999", 1, 50, 120, 50),
    ("?page_size=0", 1, 50, 120, 50),
    ("?page_size=-1", 1, 50, 120, 50),
    ("?page_size=101", 1, 50, 120, 50),
    ("?page_size=abc", 1, 50, 120, 50),
    ("?page_size=99999999999999999999", 1, 50, 120, 50),
    ("?page_size=100", 1, 100, 120, 100),
    ("?page_size=1", 1, 1, 120, 1),
    ("?page=2&page_size=100&page=3", 2, 100, 20, 20),
    ("?page=99999999999999999999", 9223372036854775807, 50, None, 0),
    ("?page=92233720368547760&page_size=100", 92233720368547760, 100, None, 0),
])
def test_audit_paging(srv, query, page, page_size, first_id, count):  # noqa: F811
    fill_audit(srv, 120)
    status, got = srv.json("GET", f"/server/audit-logs{query}")
    assert status == 200
    total_pages = (120 + page_size - 1) // page_size
    assert (got["page"], got["page_size"], got["total"], got["total_pages"]) == (page, page_size, 120, total_pages)
    assert len(got["logs"]) == count
    if count:
        ids = [row["id"] for row in got["logs"]]
        assert ids[0] == first_id and ids == sorted(ids, reverse=True)


def test_audit_rows_and_ties(srv):  # noqa: F811
    fill_audit(srv, 51, ties=10)
    status, got = srv.json("GET", "/server/audit-logs")
    assert (got["total"], got["total_pages"]) == (51, 2)
    assert [row["id"] for row in got["logs"]] == list(range(51, 1, -1))  # same second: higher id first
    oldest = srv.json("GET", "/server/audit-logs?page=2")[1]["logs"]
    assert len(oldest) == 1
    row = oldest[0]
    assert list(row) == ["id", "endpoint", "method", "ip_address", "user_agent", "request_body",
                         "response_status", "extension_id", "extension_version", "token_name",
                         "created_at"]
    assert (row["id"], row["extension_id"], row["response_status"], row["token_name"]) == (1, "", 401, "")
    with db_connect(srv) as conn:
        conn.execute("DELETE FROM audit_logs WHERE id > 50")
        conn.execute("INSERT INTO audit_logs (endpoint, method) VALUES ('/x', 'GET')")
    got = srv.json("GET", "/server/audit-logs")[1]
    assert (got["total"], got["total_pages"]) == (51, 2)
    newest = got["logs"][0]
    assert (newest["ip_address"], newest["user_agent"], newest["request_body"], newest["response_status"],
            newest["extension_version"]) == ("", "", "", 0, "")


def test_clear_keeps_ids_growing(srv):  # noqa: F811
    set_public_api(srv, enabled=False)
    for _ in range(3):
        public_get(srv)
    highest = audit_rows(srv)[0]["id"]
    assert srv.json("DELETE", "/server/audit-logs") == (200, {"message": "Audit logs cleared"})
    assert srv.json("GET", "/server/audit-logs")[1] == EMPTY_PAGE
    public_get(srv)
    rows = audit_rows(srv)
    assert len(rows) == 1 and rows[0]["id"] > highest


def test_missing_settings_row(srv):  # noqa: F811
    with db_connect(srv) as conn:
        conn.execute("DELETE FROM api_settings")
    for target in ("/server/settings", "/server/settings/token"):
        status, got = srv.json("GET", target)
        assert status == 500 and list(got) == ["error"] and got["error"], got
    zero = "0001-01-01T00:00:00Z"
    assert srv.json("PUT", "/server/settings", {"enabled": True}) == (
        200, {"id": 0, "enabled": False, "has_token": False, "port": 0, "created_at": zero, "updated_at": zero})
    status, got = srv.json("POST", "/server/settings/regenerate-token")
    assert status == 200 and got["has_token"] is True
    assert srv.json("DELETE", "/server/settings/token") == (
        200, {"has_token": False, "message": "Token revoked successfully"})
