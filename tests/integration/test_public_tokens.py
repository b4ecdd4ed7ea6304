"""Tokens made for one browser extension each: made, listed and revoked on the console, and held
by the public gate to their scopes, their accounts, their extension and their expiry on every
public route, each call audited with the token's name; against a real Dovecot and SMTP server.

One server serves the whole module: each test makes the tokens it uses, with names of its own."""

import datetime
import json
import os
import re
import time
import urllib.parse

import pytest

import kvt
from test_api_fixtures import (PASSWORD, TZ, USER, audit_rows, ca, create_account, message,  # noqa: F401
                               smtp_peer)
from test_mailbox_fixtures import uid_of
from test_public_api import Public
from peers.dovecot import Dovecot  # noqa: E402  (on the path once test_api_fixtures is loaded)

OTHER = "other@example.test"
TOKEN = re.compile(r"[A-Za-z0-9_-]{43}=")


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    server = Dovecot(tmp_path_factory.mktemp("imap"), ca, users={USER: PASSWORD, OTHER: PASSWORD},
                     folders={"Trash": "\\Trash"})
    server.add_messages(USER, [message("Hello", body="the body"), message("Second")])
    server.add_messages(OTHER, [message("For the other")])
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def world(ca, imap, smtp_peer, tmp_path_factory):  # noqa: F811
    """One server with the public API on, a full-access token, and two accounts: `mine` (USER)
    and `other` (OTHER)."""
    env = {"SSL_CERT_FILE": ca.ca_file, "SSL_CERT_DIR": None, "TZ": TZ,
           "KVT_MAIL_CONNECT_TIMEOUT_MS": "10000", "KVT_MAIL_REPLY_TIMEOUT_MS": "10000"}
    srv = kvt.start_server(tmp_path_factory.mktemp("kvt"), env=env)
    try:
        assert srv.json("PUT", "/server/settings", {"enabled": True})[0] == 200
        full = srv.json("POST", "/server/settings/regenerate-token")[1]["auth_token"]
        mine = create_account(srv, imap, smtp_peer)
        other = create_account(srv, imap, smtp_peer, email=OTHER, name="Other")
        yield World(srv, imap, full, mine, other)
    finally:
        print(f"--- kvt-server: stdout\n{srv.stdout()}--- stderr\n{srv.stderr()}")
        srv.stop()


class World:
    def __init__(self, srv, imap, full, mine, other):
        self.srv, self.imap, self.full, self.mine, self.other = srv, imap, full, mine, other

    def make(self, name, scopes=("read", "send", "modify"), accounts="all", expires_at=None,
             extension="ext-1"):
        """A new token's creation answer (its record and the token)."""
        status, body = self.srv.json("POST", "/server/tokens", {
            "name": name, "extension_id": extension, "scopes": list(scopes),
            "accounts": accounts, "expires_at": expires_at})
        assert status == 201, body
        return body

    def public(self, token):
        return Public(self.srv, token)

    def fresh_uid(self, subject):
        """A new message in USER's INBOX, and its UID."""
        self.imap.add_message(USER, message(subject))
        return uid_of(self.srv, self.mine, "INBOX", subject)


def params(account=USER, extension="ext-1"):
    return (f"account_id={urllib.parse.quote(account, safe='')}&extension_id={extension}"
            "&extension_version=1.0")


SEND_BODY = json.dumps({"to": "friend@example.org", "subject": "From a token", "body": "hi"})


def routes(p, uid=1):
    """Every public mail route: (scope it needs, method, target, body)."""
    message_at = f"{p}&folder=INBOX&uid={uid}"
    return [
        ("read", "GET", f"/api/mails?{p}", None),
        ("read", "GET", f"/api/mails?{p}&q=Hello", None),
        ("read", "GET", f"/api/mails/folders?{p}", None),
        ("read", "GET", f"/api/mails/message?{message_at}", None),
        ("read", "GET", f"/api/mails/wait?{p}&folder=INBOX&after_uid=0&timeout=1", None),
        ("send", "POST", f"/api/mails/send?{p}", SEND_BODY),
        ("modify", "PATCH", f"/api/mails/message?{message_at}", '{"is_flagged": true}'),
        ("modify", "DELETE", f"/api/mails/message?{message_at}", None),
    ]


REFUSAL = {"read": "this token may not read mail", "send": "this token may not send mail",
           "modify": "this token may not change messages"}


def test_each_route_needs_its_scope(world):
    tokens = {scope: world.make(f"only {scope}", scopes=[scope]) for scope in REFUSAL}
    for scope, token in tokens.items():
        pub = world.public(token["token"])
        for needed, method, target, body in routes(params()):
            if needed == scope and method in ("GET", "PATCH", "DELETE") and "uid=" in target:
                target = target.replace("uid=1", f"uid={world.fresh_uid(f'{scope} {method}')}")
            status, env, row = pub.call(method, target, body=body)
            assert row["token_name"] == f"only {scope}"
            if needed == scope:
                assert (status, env["success"]) == (200, True), (method, target, env)
            else:
                assert (status, env["message"], env["error"]) == (403, REFUSAL[needed], "AUTH_ERROR"), \
                    (scope, method, target)


def test_modify_changes_flags_and_moves_to_the_trash(world):
    """The new routes, with the full-access token: flags as the data, delete into the trash."""
    pub = world.public(world.full)
    uid = world.fresh_uid("Modify me")
    at = f"/api/mails/message?{params()}&folder=INBOX&uid={uid}"
    status, env, row = pub.call("PATCH", at, body='{"is_read": true, "is_flagged": true}')
    assert (status, env["message"], env["data"]) == (
        200, "Message updated successfully", {"is_flagged": True, "is_read": True, "uid": uid})
    assert row["token_name"] == "full-access token"
    status, env, _ = pub.call("PATCH", at, body='{"is_flagged": false}')
    assert env["data"] == {"is_flagged": False, "is_read": True, "uid": uid}
    for body, message_text in [("{", "Invalid request body"), ("{}", "is_read or is_flagged is required"),
                               ('{"is_read": "yes"}', "Invalid request body")]:
        status, msg, code, _ = pub.error("PATCH", at, body=body)
        assert (status, msg, code) == (400, message_text, "VALIDATION_ERROR")
    status, env, _ = pub.call("DELETE", at)
    assert (status, env["message"], env["data"]) == (200, "Message deleted successfully", {"deleted": True})
    assert "Modify me" in [m["subject"] for m in world.srv.json(
        "GET", f"/server/mail-accounts/{world.mine['id']}/folders/Trash/messages")[1]["messages"]]
    # What the other message routes answer for a message that is not there.
    for method, body in [("DELETE", None), ("PATCH", '{"is_read": true}')]:
        assert pub.error(method, at, body=body)[:3] == (404, "message not found", "NOT_FOUND")
        assert pub.error(method, f"/api/mails/message?{params()}&uid=1", body=body)[:3] == (
            400, "folder parameter is required", "VALIDATION_ERROR")


def test_accounts_outside_the_list_answer_as_unknown_ones(world):
    limited = world.public(world.make("other only", accounts=[world.other["id"]])["token"])
    full = world.public(world.full)
    for (_, method, target, body), (_, _, unknown, _) in zip(
            routes(params(USER)), routes(params("nobody@example.test"))):
        got = limited.error(method, target, body=body)
        assert got[:3] == full.error(method, unknown, body=body)[:3] == (
            404, "Account not found", "NOT_FOUND"), (method, target)
        assert got[3]["token_name"] == "other only"
    status, env, _ = limited.call("GET", f"/api/mails?{params(OTHER)}")
    assert status == 200 and [m["subject"] for m in env["data"]["emails"]] == ["For the other"]


def test_another_extension_is_refused_after_the_parameters(world):
    pub = world.public(world.make("ext-1 only")["token"])
    for _, method, target, body in routes(params(extension="ext-2")):
        assert pub.error(method, target, body=body)[:3] == (
            403, "this token belongs to another extension", "AUTH_ERROR"), (method, target)
    # A missing parameter is answered first.
    assert pub.error("GET", "/api/mails?extension_id=ext-2")[:3] == (
        400, "account_id parameter is required (email address)", "VALIDATION_ERROR")
    # The full-access token serves any extension.
    assert world.public(world.full).call("GET", f"/api/mails?{params(extension='ext-2')}")[0] == 200


def test_an_expired_token_is_refused_everywhere(world):
    # An expiry must lie ahead when the token is made: on a slow machine (Wine under load) a
    # near one may have passed by then, and is asked for again further ahead.
    for ahead in (2, 5, 15, 45):
        expires = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                   + datetime.timedelta(seconds=ahead))
        status, made = world.srv.json("POST", "/server/tokens", {
            "name": "short-lived", "extension_id": "ext-1", "scopes": ["read"], "accounts": "all",
            "expires_at": expires.isoformat()})
        if status == 201:
            break
        assert (status, made) == (400, {"error": "expires_at must be in the future"})
    assert status == 201, made
    assert made["expires_at"] == expires.strftime("%Y-%m-%dT%H:%M:%SZ")
    deadline = time.monotonic() + 90
    while time.time() < expires.timestamp():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    pub = world.public(made["token"])
    # Expiry comes before the scope: send and modify are refused as expired too.
    for _, method, target, body in routes(params()):
        status, msg, code, row = pub.error(method, target, body=body)
        assert (status, msg, code, row["token_name"]) == (401, "token expired", "AUTH_ERROR", "short-lived")


def test_the_console_makes_lists_and_revokes_tokens(world):
    srv = world.srv
    made = world.make("Lister", scopes=["send", "read"], accounts=[world.other["id"]],
                      expires_at="2999-01-01T01:00:00+01:00", extension="ext-list")
    token = made.pop("token")
    assert TOKEN.fullmatch(token) and made["last_four"] == token[-4:]
    assert list(made) == ["id", "name", "extension_id", "scopes", "accounts", "created_at",
                          "expires_at", "last_used_at", "last_four"]
    assert (made["name"], made["extension_id"], made["scopes"], made["accounts"], made["expires_at"],
            made["last_used_at"]) == ("Lister", "ext-list", ["read", "send"], [world.other["id"]],
                                      "2999-01-01T00:00:00Z", None)
    r = srv.request("GET", "/server/tokens")
    assert r.status == 200 and token not in r.text
    listed = {t["id"]: t for t in r.json()["tokens"]}
    assert listed[made["id"]] == made

    # A call is recorded as the token's last use.
    world.public(token).call("GET", f"/api/mails?{params(OTHER, 'ext-list')}")
    used = {t["id"]: t for t in srv.json("GET", "/server/tokens")[1]["tokens"]}[made["id"]]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", used["last_used_at"])

    assert srv.json("DELETE", f"/server/tokens/{made['id']}") == (200, {"message": "Token revoked"})
    status, msg, code, row = world.public(token).error("GET", f"/api/mails?{params(OTHER, 'ext-list')}")
    assert (status, msg, code, row["token_name"]) == (401, "Invalid auth token", "AUTH_ERROR", "")
    assert made["id"] not in {t["id"] for t in srv.json("GET", "/server/tokens")[1]["tokens"]}
    for target in (f"/server/tokens/{made['id']}", "/server/tokens/abc"):
        assert srv.json("DELETE", target) == (404, {"error": "token not found"})
    assert token not in srv.stdout() + srv.stderr()


@pytest.mark.parametrize("change, error", [
    ({"name": ""}, "name must not be empty"),
    ({"name": None}, "name must not be empty"),
    ({"extension_id": " "}, "extension_id must not be empty"),
    ({"scopes": []}, "scopes must list at least one of read, send, modify"),
    ({"scopes": None}, "scopes must list at least one of read, send, modify"),
    ({"scopes": ["read", "x"]}, 'scopes: unknown scope "x"'),
    ({"accounts": [7000]}, "accounts: no account with id 7000"),
    ({"accounts": "some"}, 'accounts must be "all" or a list of account ids'),
    ({"expires_at": "2000-01-01T00:00:00Z"}, "expires_at must be in the future"),
    ({"expires_at": "next week"}, "expires_at must be RFC 3339 text"),
    ("not json", "Invalid request body"),
])
def test_bad_create_bodies_name_the_field(world, change, error):
    body = {"name": "Bad", "extension_id": "e", "scopes": ["read"], "accounts": "all"}
    payload = change if isinstance(change, str) else {**body, **change}
    before = world.srv.json("GET", "/server/tokens")[1]["tokens"]
    assert world.srv.json("POST", "/server/tokens", payload) == (400, {"error": error})
    assert world.srv.json("GET", "/server/tokens")[1]["tokens"] == before


def test_at_most_a_hundred_tokens(world):
    srv = world.srv
    made = []
    try:
        while len(srv.json("GET", "/server/tokens")[1]["tokens"]) < 100:
            made.append(world.make(f"filler {len(made)}")["id"])
        assert srv.json("POST", "/server/tokens", {
            "name": "one too many", "extension_id": "e", "scopes": ["read"], "accounts": "all"}) == (
            400, {"error": "at most 100 tokens may exist; revoke one first"})
    finally:
        for token_id in made:
            assert srv.json("DELETE", f"/server/tokens/{token_id}")[0] == 200


def test_a_deleted_account_leaves_the_token(world, imap, smtp_peer):  # noqa: F811
    srv = world.srv
    gone = create_account(srv, imap, smtp_peer, email="gone@example.test", name="Gone")
    made = world.make("two accounts", accounts=[gone["id"], world.other["id"]])
    assert srv.json("DELETE", f"/server/mail-accounts/{gone['id']}")[0] == 200
    listed = {t["id"]: t for t in srv.json("GET", "/server/tokens")[1]["tokens"]}
    assert listed[made["id"]]["accounts"] == [world.other["id"]]
    assert world.public(made["token"]).error("GET", f"/api/mails?{params('gone@example.test')}")[:3] == (
        404, "Account not found", "NOT_FOUND")


def test_audit_rows_filter_and_usage_by_token(world):
    srv = world.srv
    made = world.make("Counted", scopes=["read"])
    pub = world.public(made["token"])
    for _ in range(2):
        pub.call("GET", f"/api/mails?{params()}")
    pub.call("POST", f"/api/mails/send?{params()}", body=SEND_BODY)  # refused: no send scope
    world.public(world.full).call("GET", f"/api/mails?{params()}")

    status, page = srv.json("GET", "/server/audit-logs?token=Counted&page_size=2")
    assert status == 200
    assert (page["total"], page["total_pages"], page["page_size"]) == (3, 2, 2)
    assert [r["response_status"] for r in page["logs"]] == [403, 200]
    last = srv.json("GET", "/server/audit-logs?token=Counted&page_size=2&page=2")[1]["logs"]
    assert [(r["response_status"], r["token_name"]) for r in last] == [(200, "Counted")]
    assert srv.json("GET", "/server/audit-logs?token=counted")[1]["total"] == 0
    everything = srv.json("GET", "/server/audit-logs?page_size=1")[1]["total"]
    full = srv.json("GET", "/server/audit-logs?token=full-access%20token&page_size=100")[1]
    assert 0 < full["total"] < everything
    assert {r["token_name"] for r in full["logs"]} == {"full-access token"}

    status, usage = srv.json("GET", "/server/tokens/usage")
    assert status == 200 and list(usage) == ["days", "usage"]
    days = [datetime.date.fromisoformat(d) for d in usage["days"]]
    assert len(days) == 14 and all(b - a == datetime.timedelta(days=1) for a, b in zip(days, days[1:]))
    assert local_today() - days[-1] <= datetime.timedelta(days=1)
    counts = usage["usage"][str(made["id"])]
    assert (sum(counts["ok"]), sum(counts["refused"])) == (2, 1)
    assert len(counts["ok"]) == len(counts["refused"]) == 14


def local_today():
    """Today in the server's zone."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = TZ
    time.tzset()
    try:
        return datetime.date.fromtimestamp(time.time())
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


def test_the_switch_stands_in_front_of_every_token(world):
    pub = world.public(world.make("switched off")["token"])
    assert world.srv.json("PUT", "/server/settings", {"enabled": False})[0] == 200
    try:
        status, msg, code, row = pub.error("GET", f"/api/mails?{params()}")
        assert (status, msg, code, row["token_name"]) == (503, "Public API is disabled", "AUTH_ERROR", "")
    finally:
        assert world.srv.json("PUT", "/server/settings", {"enabled": True})[0] == 200
    assert pub.call("GET", f"/api/mails?{params()}")[0] == 200
