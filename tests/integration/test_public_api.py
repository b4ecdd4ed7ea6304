"""Public API: the gate, the envelope, the audit row of every answer, and the mail endpoints
behind them, against a real Dovecot and a real SMTP server."""

import json
import re

import pytest

from test_api_fixtures import (PASSWORD, USER, audit_rows, ca, create_account, db_connect,  # noqa: F401
                               message, no_secret_in, set_public_api, smtp_peer, srv, start_api_server,
                               start_dovecot)
from peers.smtp_peer import SMTPPeer  # noqa: E402  (on the path once test_api_fixtures is loaded)

PLUS_USER = "a+b@example.test"
EMPTY_USER = "empty@example.test"
STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
NO_PARAMS = '{"account_id":"","extension_id":"","extension_version":"","query":""}'
PARAMS = "account_id=" + USER.replace("@", "%40") + "&extension_id=ext-1&extension_version=2.0"


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    users = {USER: PASSWORD, EMPTY_USER: PASSWORD}
    msgs = {USER: [message("Alpha"), message("Needle inside", body="find the needle"), message("Gamma")]}
    server = start_dovecot(tmp_path_factory.mktemp("imap"), ca, users, msgs)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def plus_smtp(ca, tmp_path_factory):  # noqa: F811
    peer = SMTPPeer(tmp_path_factory.mktemp("plus-smtp"), ca, users={PLUS_USER: PASSWORD})
    peer.start()
    yield peer
    peer.stop()


class Public:
    """Calls the public API and checks what every answer must satisfy: exactly one new audit
    row whose status is the answer's, an envelope whose code is the status, no secret."""

    def __init__(self, srv, token=None):  # noqa: F811
        self.srv = srv
        self.token = token

    def call(self, method, target, headers=None, body=None, token=True):
        hdrs = {"User-Agent": "kvt-test/1"}
        if token and self.token:
            hdrs["X-API-Token"] = self.token
        hdrs.update(headers or {})
        before = self.srv.json("GET", "/server/audit-logs?page_size=1")[1]
        r = self.srv.request(method, target, body=body, headers=hdrs)
        after = self.srv.json("GET", "/server/audit-logs?page_size=1")[1]
        assert after["total"] == before["total"] + 1
        row = after["logs"][0]
        if before["logs"]:
            assert row["id"] > before["logs"][0]["id"]
        env = r.json()
        assert r.header("Content-Type") == "application/json" and r.body.endswith(b"}\n")
        assert row["response_status"] == r.status == env["code"]
        assert row["endpoint"] == target.split("?")[0] and row["method"] == method
        assert re.fullmatch(r"127\.0\.0\.1:\d+", row["ip_address"]) and row["user_agent"] == hdrs["User-Agent"]
        no_secret_in(r.text, PASSWORD, self.token)
        assert STAMP.fullmatch(env["meta"]["timestamp"])
        if env["success"]:
            assert list(env) == ["success", "code", "message", "data", "meta"]
        else:
            assert list(env) == ["success", "code", "message", "error", "meta"]
            assert list(env["meta"]) == ["timestamp"]
        return r.status, env, row

    def error(self, method, target, **kw):
        status, env, row = self.call(method, target, **kw)
        assert env["success"] is False
        return status, env["message"], env["error"], row


@pytest.fixture
def pub(srv):  # noqa: F811
    return Public(srv, set_public_api(srv))


TOKEN = "<token>"
FORMAT = "Invalid authorization format. Use Bearer token or X-API-Token header"
REQUIRED = "X-API-Token header or Bearer token required"
INVALID = "Invalid auth token"
ADMITTED = (400, "account_id parameter is required (email address)", "VALIDATION_ERROR")


@pytest.mark.parametrize("setup, headers, want", [
    ("fresh", {}, (503, "Public API is disabled", "AUTH_ERROR")),
    ("fresh", {"X-API-Token": "x", "Authorization": "Basic x"}, (503, "Public API is disabled", "AUTH_ERROR")),
    ("disabled", {"X-API-Token": TOKEN}, (503, "Public API is disabled", "AUTH_ERROR")),
    ("no row", {"X-API-Token": TOKEN}, (500, "Failed to check API status", "AUTH_ERROR")),
    ("no token", {"X-API-Token": "anything"}, (401, INVALID, "AUTH_ERROR")),
    ("no token", {}, (401, REQUIRED, "AUTH_ERROR")),
    ("revoked", {"X-API-Token": TOKEN}, (401, INVALID, "AUTH_ERROR")),
    ("token", {}, (401, REQUIRED, "AUTH_ERROR")),
    ("token", {"X-API-Token": ""}, (401, REQUIRED, "AUTH_ERROR")),
    ("token", {"Authorization": "Basic dXNlcjpwYXNz"}, (401, FORMAT, "AUTH_ERROR")),
    ("token", {"Authorization": "bearer " + TOKEN}, (401, FORMAT, "AUTH_ERROR")),
    ("token", {"Authorization": "Bearer"}, (401, FORMAT, "AUTH_ERROR")),
    ("token", {"X-API-Token": "", "Authorization": "Token " + TOKEN}, (401, FORMAT, "AUTH_ERROR")),
    ("token", {"X-API-Token": TOKEN[:-1]}, (401, INVALID, "AUTH_ERROR")),
    ("token", {"X-API-Token": "wrong", "Authorization": "Bearer " + TOKEN}, (401, INVALID, "AUTH_ERROR")),
    ("token", {"X-API-Token": TOKEN, "Authorization": "Basic x"}, ADMITTED),
    ("token", {"x-api-token": TOKEN}, ADMITTED),
    ("token", {"Authorization": "Bearer " + TOKEN}, ADMITTED),
])
@pytest.mark.parametrize("method, path", [("GET", "/api/mails"), ("POST", "/api/mails/send")])
def test_gate(srv, setup, headers, want, method, path):  # noqa: F811
    token = None
    if setup in ("disabled", "token", "revoked"):
        token = set_public_api(srv, enabled=setup != "disabled")
    if setup == "revoked":
        srv.json("DELETE", "/server/settings/token")
    if setup == "no token":
        set_public_api(srv, token=False)
    if setup == "no row":
        with db_connect(srv) as conn:
            conn.execute("DELETE FROM api_settings")
    # The real token in place of the marker, also inside longer values.
    real = {k: v.replace(TOKEN, token or "never-made").replace("<token", (token or "never-made")[:-1])
            for k, v in headers.items()}
    pub = Public(srv)
    status, msg, code, row = pub.error(method, path, headers=real, body="{}" if method == "POST" else None)
    assert (status, msg, code) == want
    assert row["request_body"] == NO_PARAMS
    assert (row["extension_id"], row["extension_version"]) == ("", "")


def test_parameter_checks_in_order(pub, imap, smtp_peer):  # noqa: F811
    create_account(pub.srv, imap, email=EMPTY_USER)  # no SMTP host
    mail = json.dumps({"to": "x@example.org", "subject": "s", "body": "b"})
    for path, method, body in [("/api/mails", "GET", None), ("/api/mails/send", "POST", mail)]:
        for query, want in [
            ("", "account_id parameter is required (email address)"),
            ("?account_id=x%40y", "extension_id parameter is required"),
            ("?account_id=x%40y&extension_id=e", "extension_version parameter is required"),
            ("?extension_id=e&extension_version=1", "account_id parameter is required (email address)"),
            ("?account_id=&extension_id=e&extension_version=1", "account_id parameter is required (email address)"),
            ("?account_id=x%40y&extension_id=&extension_version=1", "extension_id parameter is required"),
        ]:
            assert pub.error(method, path + query, body=body)[:3] == (400, want, "VALIDATION_ERROR")
        status, msg, code, row = pub.error(method, path + "?account_id=nobody%40x&extension_id=e&extension_version=1",
                                           body=body)
        assert (status, msg, code) == (404, "Account not found", "NOT_FOUND")
        assert (row["extension_id"], row["extension_version"]) == ("e", "1")

    base = "/api/mails/send?account_id=nobody%40x&extension_id=e&extension_version=1"
    for body, want in [("not json", "Invalid request body"), ("", "Invalid request body"),
                       ('{"to":["a"]}', "Invalid request body"),
                       ('{"subject":"s","body":"b"}', "recipient 'to' is required"),
                       ('{"to":"a@b","body":"b"}', "subject is required"),
                       ('{"to":"a@b","subject":"s"}', "body is required"),
                       # Checked before the account is looked up: the unknown account is not reached.
                       ('{"to":"a@b> NOTIFY=NEVER","subject":"s","body":"b"}', "invalid recipient: a@b> NOTIFY=NEVER"),
                       ('{"to":"a@b","subject":"s\\u0000","body":"b"}', "subject must not contain a NUL character")]:
        assert pub.error("POST", base, body=body)[:3] == (400, want, "VALIDATION_ERROR"), body
    before = len(smtp_peer.sessions())
    no_smtp = f"/api/mails/send?account_id={EMPTY_USER.replace('@', '%40')}&extension_id=e&extension_version=1"
    assert pub.error("POST", no_smtp, body=mail)[:3] == (400, "SMTP not configured for this account", "CONFIG_ERROR")
    assert len(smtp_peer.sessions()) == before
    # An address that differs only in letter case is another address.
    upper = "/api/mails?account_id=" + USER.upper() + "&extension_id=e&extension_version=1"
    create_account(pub.srv, imap)
    assert pub.error("GET", upper)[:3] == (404, "Account not found", "NOT_FOUND")


def test_listing_and_search(pub, imap):  # noqa: F811
    create_account(pub.srv, imap)
    create_account(pub.srv, imap, email=EMPTY_USER)

    status, env, row = pub.call("GET", "/api/mails?" + PARAMS)
    assert (status, env["success"], env["message"]) == (200, True, "Emails fetched successfully")
    assert list(env["data"]) == ["emails", "total", "page", "page_size"]
    assert (env["data"]["total"], env["data"]["page"], env["data"]["page_size"]) == (3, 1, 20)
    assert sorted(e["subject"] for e in env["data"]["emails"]) == ["Alpha", "Gamma", "Needle inside"]
    assert list(env["meta"]) == ["timestamp", "page", "limit", "total"]
    assert (env["meta"]["page"], env["meta"]["limit"], env["meta"]["total"]) == (1, 20, 3)
    assert row["request_body"] == ('{"account_id":"owner@example.test","extension_id":"ext-1",'
                                   '"extension_version":"2.0","query":""}')
    assert (row["extension_id"], row["extension_version"]) == ("ext-1", "2.0")

    for page, want in [("0", 1), ("abc", 1), ("-2", 1), ("2", 2)]:
        status, env, _ = pub.call("GET", f"/api/mails?{PARAMS}&page={page}")
        assert status == 200 and env["meta"]["page"] == want and env["meta"]["limit"] == 20
    assert env["data"]["emails"] == [] and env["meta"]["total"] == 3

    # No page size can be chosen.
    status, env, _ = pub.call("GET", f"/api/mails?{PARAMS}&page_size=1&limit=1")
    assert len(env["data"]["emails"]) == 3 and env["meta"]["limit"] == 20

    status, env, _ = pub.call("GET", f"/api/mails?account_id={EMPTY_USER}&extension_id=e&extension_version=1")
    assert status == 200 and env["data"]["emails"] == []
    assert list(env["meta"]) == ["timestamp", "page", "limit"]

    # A search ignores the page; its meta has the query and the count.
    status, env, row = pub.call("GET", f"/api/mails?{PARAMS}&q=needle&page=7")
    assert status == 200
    assert list(env["data"]) == ["emails", "query", "total"]
    assert (env["data"]["query"], env["data"]["total"]) == ("needle", 1)
    assert [e["subject"] for e in env["data"]["emails"]] == ["Needle inside"]
    assert env["meta"] == {"timestamp": env["meta"]["timestamp"], "total": 1, "query": "needle"}
    assert json.loads(row["request_body"])["query"] == "needle"

    status, env, _ = pub.call("GET", f"/api/mails?{PARAMS}&q=absent-word")
    assert env["data"] == {"emails": [], "query": "absent-word", "total": 0}
    assert list(env["meta"]) == ["timestamp", "query"]

    # An empty q lists.
    status, env, _ = pub.call("GET", f"/api/mails?{PARAMS}&q=")
    assert "page" in env["meta"] and env["data"]["total"] == 3


@pytest.mark.parametrize("raw, decoded, status", [
    ("a%2Bb%40example.test", "a b@example.test", 404),      # %2B: the plus becomes a blank
    ("a+b%40example.test", "a b@example.test", 404),
    ("a%252Bb%40example.test", PLUS_USER, 200),             # encoded twice: the plus arrives
    ("a%252Bb%2540example.test", PLUS_USER, 200),
    ("%25", "", 400),                                        # a lone percent sign counts as missing
    ("a%25zzb%40example.test", "", 400),
    ("a%254", "", 400),
])
@pytest.mark.parametrize("method", ["GET", "POST"])
def test_account_id_is_decoded_twice(pub, plus_smtp, raw, decoded, status, method):  # noqa: F811
    # Dovecot refuses "+" in login names, so the address is found through the send endpoint.
    create_account(pub.srv, smtp=plus_smtp, email=PLUS_USER)
    target = f"/api/mails{'/send' if method == 'POST' else ''}?account_id={raw}&extension_id=e&extension_version=1"
    body = '{"to":"x@example.org","subject":"s","body":"b"}' if method == "POST" else None
    got, env, row = pub.call(method, target, body=body)
    if method == "GET" and status == 200:
        status = 500  # found; its IMAP host is no IMAP server
    assert got == status, env
    assert json.loads(row["request_body"])["account_id"] == decoded
    if got == 200:
        assert plus_smtp.last_session().auth_login == PLUS_USER


def test_send(pub, imap, smtp_peer):  # noqa: F811
    create_account(pub.srv, imap, smtp_peer)
    mail = {"to": "friend@example.org", "subject": "Secret subject", "body": "Secret body", "html": True}
    status, env, row = pub.call("POST", "/api/mails/send?" + PARAMS + "&q=ignored", body=json.dumps(mail))
    assert (status, env["message"]) == (200, "Email sent successfully")
    assert env["data"] == {"subject": "Secret subject", "to": "friend@example.org"}
    assert list(env["data"]) == ["subject", "to"] and list(env["meta"]) == ["timestamp"]
    s = smtp_peer.last_session()
    assert s.auth_login == USER and s.messages[0].rcpt_tos == ["friend@example.org"]
    # The audit row holds the parameters, never the mail.
    assert row["request_body"] == ('{"account_id":"owner@example.test","extension_id":"ext-1",'
                                   '"extension_version":"2.0","query":""}')
    trail = pub.srv.request("GET", "/server/audit-logs").text
    for secret in ("friend@example.org", "Secret subject", "Secret body"):
        assert secret not in trail


def test_mail_server_failures_are_internal_errors(pub, imap, smtp_peer):  # noqa: F811
    create_account(pub.srv, imap, smtp_peer, app_password="wrong")
    status, msg, code, _ = pub.error("GET", "/api/mails?" + PARAMS)
    assert (status, code) == (500, "INTERNAL_ERROR") and msg.startswith("login failed: ")
    status, msg, code, _ = pub.error("GET", "/api/mails?" + PARAMS + "&q=x")
    assert (status, code) == (500, "INTERNAL_ERROR") and msg.startswith("login failed: ")
    status, msg, code, _ = pub.error("POST", "/api/mails/send?" + PARAMS,
                                     body='{"to":"a@example.org","subject":"s","body":"b"}')
    assert (status, code) == (500, "INTERNAL_ERROR") and msg.startswith("authentication failed: ")


def test_stalled_smtp_server_times_out(start_api_server, ca, imap, tmp_path):  # noqa: F811
    srv = start_api_server(env={"KVT_MAIL_CONNECT_TIMEOUT_MS": "2000", "KVT_MAIL_REPLY_TIMEOUT_MS": "2000"})
    silent = SMTPPeer(tmp_path / "silent", ca, users={USER: PASSWORD}, silent="after_greeting")
    silent.start()
    try:
        pub = Public(srv, set_public_api(srv))
        create_account(srv, imap, silent)
        status, msg, code, _ = pub.error("POST", "/api/mails/send?" + PARAMS,
                                         body='{"to":"a@example.org","subject":"s","body":"b"}')
        assert (status, code) == (500, "INTERNAL_ERROR") and msg.endswith(": timeout"), msg
    finally:
        silent.stop()
