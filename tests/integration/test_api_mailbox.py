"""Console API: an account's INBOX (list, open, search) and sending from it, against a real
Dovecot and a real SMTP server; also a stalled mail server and the cross-origin guard."""

import email
import email.policy
import json
import threading

import pytest

from test_api_fixtures import (PASSWORD, USER, SilentServer, ca, create_account, message,  # noqa: F401
                               smtp_peer, srv, start_api_server, start_dovecot)

COUNT = 25


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    msgs = [message(f"Message {i:02d}", body="the needle is here" if i == 7 else f"body {i}")
            for i in range(1, COUNT + 1)]
    server = start_dovecot(tmp_path_factory.mktemp("imap"), ca, {USER: PASSWORD}, {USER: msgs})
    yield server
    server.stop()


@pytest.fixture
def acc(srv, imap, smtp_peer):  # noqa: F811
    return create_account(srv, imap, smtp_peer)


@pytest.mark.parametrize("query, page, page_size, count", [
    ("", 1, 20, 20),
    ("?page=2", 2, 20, 5),
    ("?page=%2B2", 2, 20, 5),
    ("?page=0", 1, 20, 20),
    ("?page=-3", 1, 20, 20),
    ("?page=abc", 1, 20, 20),
    ("?page=99999999999999999999", 1, 20, 20),
    ("?page_size=0", 1, 20, 20),
    ("?page_size=101", 1, 20, 20),
    ("?page_size=-5", 1, 20, 20),
    ("?page_size=abc", 1, 20, 20),
    ("?page_size=1", 1, 1, 1),
    ("?page_size=100", 1, 100, COUNT),
    ("?page=3&page_size=10", 3, 10, 5),
    ("?page=2&page=5", 2, 20, 5),
    ("?page=9", 9, 20, 0),
])
def test_list_paging(srv, acc, query, page, page_size, count):  # noqa: F811
    status, got = srv.json("GET", f"/server/mail-accounts/{acc['id']}/emails{query}")
    assert status == 200, got
    assert (got["page"], got["page_size"], got["total"], len(got["emails"])) == (page, page_size, COUNT, count)
    assert list(got) == ["emails", "total", "page", "page_size"]
    if page == 1 and page_size == 1:
        assert got["emails"][0]["subject"] == f"Message {COUNT}"  # page 1 holds the newest


def test_open_message_and_email_id_table(srv, acc):  # noqa: F811
    base = f"/server/mail-accounts/{acc['id']}/emails"
    status, got = srv.json("GET", f"{base}/7")
    assert status == 200, got
    assert (got["id"], got["subject"], got["text_body"].strip()) == ("7", "Message 07", "the needle is here")
    for bad in ("4294967296", "-1", "%2B5", "abc", "1.0"):
        assert srv.json("GET", f"{base}/{bad}") == (400, {"error": "Invalid email ID"}), bad
    # The account id is checked first, then the number, then the account.
    assert srv.json("GET", "/server/mail-accounts/x/emails/y") == (400, {"error": "Invalid account ID"})
    assert srv.json("GET", "/server/mail-accounts/999/emails/y") == (400, {"error": "Invalid email ID"})
    assert srv.json("GET", "/server/mail-accounts/999/emails/1") == (404, {"error": "Account not found"})
    # 0 and numbers past the INBOX reach the reader, which finds nothing.
    for number in ("0", "4294967295", str(COUNT + 1)):
        assert srv.json("GET", f"{base}/{number}") == (500, {"error": "message not found"}), number


def test_search(srv, acc):  # noqa: F811
    base = f"/server/mail-accounts/{acc['id']}/search"
    status, got = srv.json("GET", f"{base}?q=needle")
    assert status == 200
    assert list(got) == ["emails", "query", "total"]
    assert (got["query"], got["total"], [e["subject"] for e in got["emails"]]) == ("needle", 1, ["Message 07"])
    assert srv.json("GET", f"{base}?q=nothing-matches-this") == (
        200, {"emails": [], "query": "nothing-matches-this", "total": 0})
    for q in ("", "?q=", "?other=x"):
        assert srv.json("GET", f"/server/mail-accounts/999/search{q}") == (
            400, {"error": "Search query is required"})
    assert srv.json("GET", "/server/mail-accounts/999/search?q=x") == (404, {"error": "Account not found"})


def test_wrong_password_fails_every_read(srv, imap):  # noqa: F811
    acc = create_account(srv, imap, app_password="wrong")
    for suffix in ("/emails", "/emails/1", "/search?q=x"):
        status, got = srv.json("GET", f"/server/mail-accounts/{acc['id']}{suffix}")
        assert status == 500 and got["error"].startswith("login failed: "), (suffix, got)


def test_send_checks_in_order(srv, imap, smtp_peer):  # noqa: F811
    no_smtp = create_account(srv, imap)
    before = len(smtp_peer.sessions())
    cases = [
        ("/server/mail-accounts/x/send", "not json", 400, "Invalid account ID"),
        ("/server/mail-accounts/999/send", "not json", 400, "Invalid request body"),
        ("/server/mail-accounts/999/send", '{"to":1}', 400, "Invalid request body"),
        ("/server/mail-accounts/999/send", '{"subject":"s","body":"b"}', 400, "recipient 'to' is required"),
        ("/server/mail-accounts/999/send", '{"to":"a@b","body":"b"}', 400, "subject is required"),
        ("/server/mail-accounts/999/send", '{"to":"a@b","subject":"s"}', 400, "body is required"),
        ("/server/mail-accounts/999/send", '{"to":"a@b, c d@e","subject":"s","body":"b"}', 400,
         "invalid recipient: c d@e"),
        ("/server/mail-accounts/999/send", '{"to":"a@b","subject":"s","body":"b\\u0000"}', 400,
         "body must not contain a NUL character"),
        ("/server/mail-accounts/999/send", '{"to":"a@b","subject":"s","body":"b"}', 404, "Account not found"),
        (f"/server/mail-accounts/{no_smtp['id']}/send", '{"to":"a@b","subject":"s","body":"b"}', 400,
         "SMTP not configured for this account"),
    ]
    for target, body, status, error in cases:
        assert srv.json("POST", target, body) == (status, {"error": error}), (target, body)
    assert len(smtp_peer.sessions()) == before


def test_send(srv, acc, smtp_peer):  # noqa: F811
    mail = {"to": " first@example.org, second@example.org ", "subject": "Hi <there> & you", "body": "Body text"}
    r = srv.request("POST", f"/server/mail-accounts/{acc['id']}/send", body=json.dumps(mail),
                    headers={"Content-Type": "application/json"})
    assert r.status == 200
    assert r.text == ('{"data":{"subject":"Hi \\u003cthere\\u003e \\u0026 you",'
                      '"to":" first@example.org, second@example.org "},'
                      '"message":"Email sent successfully","success":true}\n')
    s = smtp_peer.last_session()
    assert s.auth_login == USER
    sent = email.message_from_bytes(s.messages[0].content, policy=email.policy.default)
    assert sent["Subject"] == mail["subject"]
    assert s.messages[0].rcpt_tos == ["first@example.org", "second@example.org"]

    # A send with a failing server answers the sender's text.
    bad = create_account(srv, smtp_host=smtp_peer.host, smtp_port=smtp_peer.port,
                         email="stranger@example.test", app_password="wrong")
    status, got = srv.json("POST", f"/server/mail-accounts/{bad['id']}/send", mail)
    assert status == 500 and got["error"].startswith("authentication failed: "), got


def test_cross_origin_text_post_sends_nothing(srv, acc, smtp_peer):  # noqa: F811
    before = len(smtp_peer.sessions())
    r = srv.request("POST", f"/server/mail-accounts/{acc['id']}/send",
                    body='{"to":"victim@example.org","subject":"s","body":"b"}',
                    headers={"Origin": "http://evil.example", "Content-Type": "text/plain"})
    assert r.status == 403
    assert len(smtp_peer.sessions()) == before


@pytest.mark.concurrency
def test_stalled_server_costs_only_its_own_request(start_api_server, imap):  # noqa: F811
    srv = start_api_server(env={"KVT_MAIL_CONNECT_TIMEOUT_MS": "3000", "KVT_MAIL_REPLY_TIMEOUT_MS": "3000"})
    silent = SilentServer()
    try:
        stalled = create_account(srv, imap_host=silent.host, imap_port=silent.port)
        healthy = create_account(srv, imap, email=USER + ".other", app_password=PASSWORD)
        result = {}

        def call():
            result["r"] = srv.json("GET", f"/server/mail-accounts/{stalled['id']}/emails")

        t = threading.Thread(target=call)
        t.start()
        assert silent.accepted.wait(30)
        # While the stalled request waits, other requests are answered.
        assert srv.json("GET", "/server/settings")[0] == 200
        assert srv.json("GET", f"/server/mail-accounts/{healthy['id']}")[0] == 200
        assert t.is_alive()
        t.join(60)
        status, got = result["r"]
        assert status == 500 and got["error"].endswith(": timeout"), got
    finally:
        silent.close()
