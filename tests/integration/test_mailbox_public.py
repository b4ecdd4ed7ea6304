"""Public API: an account's folders and one whole message by UID through the gate and the
envelope, each call audited; and the OpenAPI document, open to all."""

import json
import urllib.parse

import pytest

from test_api_fixtures import USER, ca, create_account, message, set_public_api, srv, start_api_server  # noqa: F401
from test_mailbox_fixtures import mailbox_dovecot, uid_of
from test_public_api import PARAMS, Public


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    server = mailbox_dovecot(tmp_path_factory.mktemp("imap"), ca,
                             folders={"Sent": "\\Sent", "Entwürfe": "\\Drafts", "Trash": "\\Trash"})
    server.add_message(USER, message("Hello", body="the body"))
    server.add_message(USER, message("Draft"), folder="Entwürfe")
    yield server
    server.stop()


@pytest.fixture
def pub(srv):  # noqa: F811
    return Public(srv, set_public_api(srv))


def test_folders(pub, imap):  # noqa: F811
    create_account(pub.srv, imap)
    status, env, row = pub.call("GET", "/api/mails/folders?" + PARAMS)
    assert (status, env["success"], env["message"]) == (200, True, "Folders fetched successfully")
    names = {f["name"]: f["special_use"] for f in env["data"]["folders"]}
    assert names == {"INBOX": "", "Sent": "sent", "Entwürfe": "drafts", "Trash": "trash"}
    assert env["meta"]["total"] == 4
    assert row["request_body"] == ('{"account_id":"owner@example.test","extension_id":"ext-1",'
                                   '"extension_version":"2.0","query":""}')


def test_message(pub, imap):  # noqa: F811
    acc = create_account(pub.srv, imap)
    uid = uid_of(pub.srv, acc, "Entwürfe", "Draft")
    folder = urllib.parse.quote("Entwürfe")
    status, env, row = pub.call("GET", f"/api/mails/message?{PARAMS}&folder={folder}&uid={uid}")
    assert (status, env["message"]) == (200, "Message fetched successfully")
    assert (env["data"]["uid"], env["data"]["subject"]) == (uid, "Draft")
    assert row["endpoint"] == "/api/mails/message"
    assert "S" not in imap.flags(USER, 1, folder="Entwürfe")


def test_message_refusals_in_order(pub, imap):  # noqa: F811
    create_account(pub.srv, imap)
    base = "/api/mails/message?" + PARAMS
    for query, want in [
        ("", (400, "folder parameter is required", "VALIDATION_ERROR")),
        ("&uid=1", (400, "folder parameter is required", "VALIDATION_ERROR")),
        ("&folder=INBOX", (400, "uid parameter must be a positive whole number", "VALIDATION_ERROR")),
        ("&folder=INBOX&uid=0", (400, "uid parameter must be a positive whole number", "VALIDATION_ERROR")),
        ("&folder=INBOX&uid=1&uid_validity=x",
         (400, "uid_validity parameter must be a positive whole number", "VALIDATION_ERROR")),
        ("&folder=Nope&uid=1", (404, "folder not found", "NOT_FOUND")),
        ("&folder=INBOX&uid=999", (404, "message not found", "NOT_FOUND")),
        ("&folder=INBOX&uid=1&uid_validity=1", (409, "mailbox changed, reload the list", "CONFLICT")),
    ]:
        assert pub.error("GET", base + query)[:3] == want, query
    status, msg, code, _ = pub.error("GET", "/api/mails/message?account_id=nobody%40x&extension_id=e"
                                     "&extension_version=1&folder=INBOX&uid=1")
    assert (status, msg, code) == (404, "Account not found", "NOT_FOUND")
    for path in ("/api/mails/folders", "/api/mails/message"):
        assert pub.error("GET", path + "?extension_id=e")[:3] == (
            400, "account_id parameter is required (email address)", "VALIDATION_ERROR")
        assert pub.error("GET", path + "?" + PARAMS, token=False)[:3] == (
            401, "X-API-Token header or Bearer token required", "AUTH_ERROR")


def test_mail_failure_is_internal_error(pub, imap):  # noqa: F811
    create_account(pub.srv, imap, app_password="wrong")
    for path in ("/api/mails/folders?" + PARAMS, "/api/mails/message?" + PARAMS + "&folder=INBOX&uid=1"):
        status, msg, code, _ = pub.error("GET", path)
        assert (status, code) == (500, "INTERNAL_ERROR") and "login failed: " in msg, msg


def test_openapi_document_is_served_without_token_or_audit(srv):  # noqa: F811
    before = srv.json("GET", "/server/audit-logs")[1]["total"]
    r = srv.request("GET", "/api/openapi.json")
    assert r.status == 200 and r.header("Content-Type") == "application/json"
    doc = r.json()
    assert doc["openapi"] == "3.1.0"
    for path in ("/server/mail-accounts/{id}/folders", "/api/mails/folders", "/api/mails/message",
                 "/server/mail-accounts/{id}/folders/{folder}/messages/{uid}/attachments/{part}"):
        assert path in doc["paths"], path
    send = doc["paths"]["/server/mail-accounts/{id}/send"]["post"]["requestBody"]["content"]
    assert set(send) == {"application/json", "multipart/form-data"}
    assert srv.json("GET", "/server/audit-logs")[1]["total"] == before


def test_openapi_document_is_valid(srv):  # noqa: F811
    validator = pytest.importorskip("openapi_spec_validator")
    validator.validate(json.loads(srv.request("GET", "/api/openapi.json").body))
