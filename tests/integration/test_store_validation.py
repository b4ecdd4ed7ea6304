"""Input that would reach the mail servers' protocol lines: send's recipients, subject and body,
and an account's address, refused with 400 before any server is contacted (a real SMTP server
shows that nothing reached it); and the database folder narrowed to its owner at start-up."""

import json
import os
import stat

import pytest

import kvt
from test_api_fixtures import (PASSWORD, USER, ca, create_account, set_public_api, smtp_peer,  # noqa: F401
                               srv, start_api_server)

SEND_CASES = [
    ("RCPT parameters after >", "b@x.test> NOTIFY=SUCCESS ORCPT=rfc822;x@y", "s", "b",
     "invalid recipient: b@x.test> NOTIFY=SUCCESS ORCPT=rfc822;x@y"),
    ("angle brackets", "<b@x.test>", "s", "b", "invalid recipient: <b@x.test>"),
    ("a blank inside the second address", "ok@x.test, b c@x.test", "s", "b", "invalid recipient: b c@x.test"),
    ("CR LF inside", "b@x.test\r\nRCPT TO:<c@x.test>", "s", "b", "invalid recipient: b@x.test\r\nRCPT TO:<c@x.test>"),
    ("LF inside", "b@x.test\nc@x.test", "s", "b", "invalid recipient: b@x.test\nc@x.test"),
    ("NUL inside", "b@x.test\0c", "s", "b", "invalid recipient: b@x.test\0c"),
    ("NUL in the subject", "b@x.test", "s\0Bcc: c@x.test", "b", "subject must not contain a NUL character"),
    ("NUL in the body", "b@x.test", "s", "b\0c", "body must not contain a NUL character"),
]


@pytest.fixture
def acc(srv, smtp_peer):  # noqa: F811
    return create_account(srv, smtp=smtp_peer)


@pytest.mark.parametrize("name, to, subject, body, error", SEND_CASES, ids=[c[0] for c in SEND_CASES])
def test_console_send_refuses(srv, acc, smtp_peer, name, to, subject, body, error):  # noqa: F811
    before = len(smtp_peer.sessions())
    status, got = srv.json("POST", f"/server/mail-accounts/{acc['id']}/send",
                           {"to": to, "subject": subject, "body": body})
    assert (status, got) == (400, {"error": error})
    assert len(smtp_peer.sessions()) == before


@pytest.mark.parametrize("name, to, subject, body, error", SEND_CASES, ids=[c[0] for c in SEND_CASES])
def test_public_send_refuses_and_audits(srv, acc, smtp_peer, name, to, subject, body, error):  # noqa: F811
    token = set_public_api(srv)
    before = len(smtp_peer.sessions())
    target = "/api/mails/send?account_id=" + USER.replace("@", "%40") + "&extension_id=e&extension_version=1"
    status, env = srv.json("POST", target, {"to": to, "subject": subject, "body": body},
                           headers={"X-API-Token": token})
    assert status == 400
    assert (env["success"], env["code"], env["message"], env["error"]) == (False, 400, error, "VALIDATION_ERROR")
    newest = srv.json("GET", "/server/audit-logs?page_size=1")[1]["logs"][0]
    assert (newest["endpoint"], newest["response_status"]) == ("/api/mails/send", 400)
    assert to not in json.dumps(newest)  # the mail itself never reaches the trail
    assert len(smtp_peer.sessions()) == before


def test_well_formed_recipient_list_still_sends(srv, acc, smtp_peer):  # noqa: F811
    status, _ = srv.json("POST", f"/server/mail-accounts/{acc['id']}/send",
                         {"to": " first@example.org ,second@example.org, ", "subject": "s", "body": "b"})
    assert status == 200
    assert smtp_peer.last_session().messages[0].rcpt_tos == ["first@example.org", "second@example.org"]


@pytest.mark.parametrize("email", ["x@example.test\r\nRCPT TO:<y@example.test>", "x@example.test\n",
                                   "x\r@example.test", "x@example.test\0"])
def test_account_address_with_line_break_or_nul(srv, acc, email):  # noqa: F811
    body = {"name": "n", "imap_host": "127.0.0.1", "email": email, "app_password": "p"}
    assert srv.json("POST", "/server/mail-accounts", body) == (400, {"error": "Invalid email address"})
    assert srv.json("PUT", f"/server/mail-accounts/{acc['id']}", body) == (400, {"error": "Invalid email address"})
    status, accounts = srv.json("GET", "/server/mail-accounts")
    assert status == 200 and [a["email"] for a in accounts] == [USER]


@pytest.mark.skipif(bool(kvt.WRAPPER), reason="checks POSIX modes; the Windows build leaves an existing "
                    "folder's access list as it is, and Wine maps files to Unix modes of its own")
def test_existing_open_database_folder_is_narrowed(start_kvt, tmp_path):
    folder = tmp_path / "shared-data"
    folder.mkdir()
    os.chmod(folder, 0o777)
    db = folder / "kvt.db"
    first = start_kvt(env={"KVT_DB_PATH": str(db)}, sub="first")
    first.stop()
    os.chmod(folder, 0o777)
    os.chmod(db, 0o644)
    srv = start_kvt(env={"KVT_DB_PATH": str(db)}, sub="second")
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE(db.stat().st_mode) == 0o600
    lines = [line for line in srv.stderr().splitlines() if "Restricted the database to its owner" in line]
    assert len(lines) == 1, srv.stderr()
    assert f"{folder} 0777 -> 0700" in lines[0] and f"{db} 0644 -> 0600" in lines[0]
    # A later start finds nothing to narrow and says nothing.
    srv.stop()
    third = start_kvt(env={"KVT_DB_PATH": str(db)}, sub="third")
    assert third.request("GET", "/api/status").status == 200
    assert "Restricted" not in third.stderr()
