"""Console API: POST /server/mail-accounts/test tries the account form's values against the real
Dovecot and SMTP peers and stores nothing."""

import pytest

from test_api_fixtures import (PASSWORD, USER, account_body, ca, create_account,  # noqa: F401
                               smtp_peer, start_api_server, start_dovecot, srv)

ROUTE = "/server/mail-accounts/test"


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    server = start_dovecot(tmp_path_factory.mktemp("imap"), ca, {USER: PASSWORD})
    yield server
    server.stop()


@pytest.fixture
def api(start_api_server):  # noqa: F811
    return start_api_server()


def form(imap, smtp, **overrides):
    """The account form as the console sends it, with the peers' settings."""
    return account_body(imap, smtp, **overrides)


def test_good_settings_log_in_and_nothing_is_stored(api, imap, smtp_peer):  # noqa: F811
    assert api.json("POST", ROUTE, form(imap, smtp_peer)) == (
        200, {"message": "IMAP connection successful", "success": True})
    assert api.json("POST", ROUTE, form(imap, smtp_peer, protocol="imap")) == (
        200, {"message": "IMAP connection successful", "success": True})
    assert api.json("POST", ROUTE, form(imap, smtp_peer, protocol="smtp")) == (
        200, {"message": "SMTP connection successful", "success": True})
    assert smtp_peer.last_session().auth_login == USER
    assert api.json("GET", "/server/mail-accounts") == (200, [])


def test_the_servers_refusal_is_the_result(api, imap, smtp_peer):  # noqa: F811
    status, got = api.json("POST", ROUTE, form(imap, smtp_peer, app_password="wrong"))
    assert status == 200 and list(got) == ["error", "success"]
    assert got["success"] is False and got["error"].startswith("login failed: ")

    status, got = api.json("POST", ROUTE, form(imap, smtp_peer, app_password="wrong", protocol="smtp"))
    assert status == 200 and got["success"] is False
    assert got["error"].startswith("authentication failed: "), got

    # Nothing listens on port 1.
    for protocol in ("imap", "smtp"):
        status, got = api.json("POST", ROUTE, form(imap, smtp_peer, imap_host="127.0.0.1", imap_port=1,
                                                   smtp_host="127.0.0.1", smtp_port=1, protocol=protocol))
        assert status == 200 and got["success"] is False
        assert got["error"].startswith("failed to connect: "), got


def test_an_edited_account_lends_its_stored_password_and_ports(api, imap, smtp_peer):  # noqa: F811
    stored = create_account(api, imap, smtp_peer)
    # The form of an edit: password left empty, ports 0, hosts as shown.
    edit = form(imap, smtp_peer, app_password="", imap_port=0, smtp_port=0, id=stored["id"])
    assert api.json("POST", ROUTE, edit) == (200, {"message": "IMAP connection successful", "success": True})
    assert api.json("POST", ROUTE, {**edit, "protocol": "smtp"}) == (
        200, {"message": "SMTP connection successful", "success": True})
    # A password typed into the form wins over the stored one.
    status, got = api.json("POST", ROUTE, {**edit, "app_password": "wrong"})
    assert status == 200 and got["success"] is False and got["error"].startswith("login failed: ")
    # Without an id nothing is borrowed: port 0 means 993, where nothing listens on loopback.
    status, got = api.json("POST", ROUTE, {**edit, "id": None, "app_password": "wrong"})
    assert status == 200 and got["success"] is False
    assert got["error"].startswith("failed to connect: "), got
    # The stored account is unchanged.
    assert api.json("GET", f"/server/mail-accounts/{stored['id']}") == (200, stored)


def test_no_smtp_host_is_a_result_without_a_connection(api, imap, smtp_peer):  # noqa: F811
    before = len(smtp_peer.sessions())
    assert api.json("POST", ROUTE, form(imap, None, smtp_host="", protocol="smtp")) == (
        200, {"error": "SMTP host not configured", "success": False})
    assert len(smtp_peer.sessions()) == before


@pytest.mark.parametrize("body, status, error", [
    ("", 400, "Invalid request body"),
    ("not json", 400, "Invalid request body"),
    ('{"imap_host":"h","email":"e@x","app_password":"p","imap_port":"993"}', 400, "Invalid request body"),
    ('{"imap_host":"h","email":"e@x","app_password":"p","protocol":"pop3"}', 400, "Invalid request body"),
    ('{"imap_host":"h","email":"e@x","app_password":"p","protocol":7}', 400, "Invalid request body"),
    ('{"imap_host":"h","email":"e@x","app_password":"p","id":"1"}', 400, "Invalid request body"),
    ("null", 400, "IMAP host, email, and password are required"),
    ('{"email":"e@x","app_password":"p"}', 400, "IMAP host, email, and password are required"),
    ('{"imap_host":"h","app_password":"p"}', 400, "IMAP host, email, and password are required"),
    ('{"imap_host":"h","email":"e@x"}', 400, "IMAP host, email, and password are required"),
    ('{"smtp_host":"h","email":"e@x","protocol":"smtp"}', 400, "Email and password are required"),
    ('{"smtp_host":"h","app_password":"p","protocol":"smtp"}', 400, "Email and password are required"),
    ('{"imap_host":"h","email":"e@x","app_password":"p","id":999}', 404, "Account not found"),
    ('{"imap_host":"h","email":"e@x","app_password":"p","id":-1,"protocol":"smtp"}', 404, "Account not found"),
])
def test_refusals(srv, body, status, error):  # noqa: F811
    assert srv.json("POST", ROUTE, body) == (status, {"error": error})


def test_a_foreign_page_is_refused(srv):  # noqa: F811
    r = srv.request("POST", ROUTE, '{"imap_host":"h","email":"e@x","app_password":"p"}',
                    headers={"Origin": "https://evil.example"})
    assert (r.status, r.body) == (403, b'{"error":"Forbidden"}\n')
