"""Sending with cc, bcc, attachments, replies and the sent copy, through the console and the
public API, as JSON and as multipart/form-data, against a real SMTP server and a real Dovecot."""

import email
import email.policy
import json
import os
import signal
import time
import uuid

import pytest

import kvt
from test_api_fixtures import (PASSWORD, USER, ca, create_account, set_public_api,  # noqa: F401
                               smtp_peer, srv, start_api_server, start_dovecot)
from peers.dovecot import Dovecot
from test_spine_stop import refuses_connections, wait_until
from test_wait_fixtures import CountingProxy

ORIGINAL_ID = "<original-1@example.org>"
ORIGINAL_REFS = "<root@example.org> <middle@example.org>"
PUBLIC_PARAMS = "account_id=" + USER.replace("@", "%40") + "&extension_id=ext&extension_version=1"


def original_message():
    return (f"From: Ann Lee <ann@example.org>\r\nTo: {USER}\r\nSubject: Question\r\n"
            f"Message-ID: {ORIGINAL_ID}\r\nReferences: {ORIGINAL_REFS}\r\n"
            "Date: Mon, 2 Jan 2006 15:04:05 -0700\r\n\r\nWhat do you think?\r\n").encode()


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    server = Dovecot(tmp_path_factory.mktemp("imap"), ca, users={USER: PASSWORD},
                     folders={"Sent": "\\Sent", "Trash": "\\Trash"})
    server.add_message(USER, original_message())
    server.start()
    yield server
    server.stop()


def sent_copies(imap):
    """The messages in the Sent folder, as Dovecot stored them."""
    root = imap._maildir(USER, "Sent")
    return [(root / sub / name).read_bytes() for sub in ("new", "cur") for name in os.listdir(root / sub)]


def copies_of(imap, message_id):
    return [c for c in sent_copies(imap) if parsed(c)["Message-ID"] == message_id]


def wait_for_copy(imap, message_id, timeout=20.0):
    """The sent copy of the message: the answer to a send does not wait for it."""
    deadline = time.monotonic() + timeout
    while not (found := copies_of(imap, message_id)):
        assert time.monotonic() < deadline, f"no copy of {message_id} in the sent folder"
        time.sleep(0.05)
    return found


def form_data(fields, files=()):
    """A multipart/form-data body as a browser writes it: (content type, bytes). files are
    (file name, content type, bytes), each sent as a part named "attachments"."""
    boundary = "----kvtTest" + uuid.uuid4().hex
    out = b""
    for name, value in fields.items():
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n').encode()
        out += value.encode() + b"\r\n"
    for filename, ctype, data in files:
        quoted = filename.replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="attachments"; '
                f'filename="{quoted}"\r\nContent-Type: {ctype}\r\n\r\n').encode()
        out += data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", out


def send(srv, account, fields, files=(), form=False, public=False, token=None):
    """One send through the console or the public route: (status, decoded answer)."""
    if public:
        target = "/api/mails/send?" + PUBLIC_PARAMS
        headers = {"X-API-Token": token}
    else:
        target = f"/server/mail-accounts/{account['id']}/send"
        headers = {}
    if form or files:
        ctype, body = form_data({k: str(v).lower() if isinstance(v, bool) else str(v)
                                 for k, v in fields.items()}, files)
    else:
        ctype, body = "application/json", json.dumps(fields)
    headers["Content-Type"] = ctype
    r = srv.request("POST", target, body=body, headers=headers)
    return r.status, r.json()


def parsed(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


@pytest.fixture
def acc(srv, imap, smtp_peer):  # noqa: F811
    return create_account(srv, imap, smtp_peer, name="J\u00fcrgen Lee")


ROUTES = [
    pytest.param(False, False, id="console-json"),
    pytest.param(False, True, id="console-form"),
    pytest.param(True, False, id="public-json"),
    pytest.param(True, True, id="public-form"),
]


@pytest.mark.parametrize("public, form", ROUTES)
def test_cc_and_bcc_reach_the_envelope_and_bcc_stays_hidden(srv, acc, smtp_peer, imap,  # noqa: F811
                                                           public, form):
    token = set_public_api(srv) if public else None
    mail = {"to": "a@example.org, b@example.org", "cc": "c@example.org, A@example.org",
            "bcc": "hidden@example.org, b@example.org", "subject": "Plans", "body": "See you."}
    status, answer = send(srv, acc, mail, form=form, public=public, token=token)
    assert status == 200, answer
    data = answer["data"]
    assert data == {"subject": "Plans", "to": "a@example.org, b@example.org"}

    m = smtp_peer.last_session().messages[0]
    assert m.rcpt_tos == ["a@example.org", "b@example.org", "c@example.org", "hidden@example.org"]
    head = m.content.split(b"\r\n\r\n", 1)[0]
    assert b"hidden@" not in m.content and b"\r\nBcc" not in head
    msg = parsed(m.content)
    assert msg["Cc"] == "c@example.org, A@example.org"
    assert msg["From"] == "J\u00fcrgen Lee <owner@example.test>"
    assert msg.get_content_type() == "text/plain" and msg.get_content().rstrip() == "See you."

    # The same message, Bcc-free, is kept once in the folder marked sent.
    [copy] = wait_for_copy(imap, msg["Message-ID"])
    assert parsed(copy)["Cc"] == msg["Cc"] and b"hidden@" not in copy


@pytest.mark.parametrize("public", [False, True], ids=["console", "public"])
def test_attachments_arrive_decoded_with_their_names(srv, acc, smtp_peer, public):  # noqa: F811
    token = set_public_api(srv) if public else None
    blob = bytes(range(256)) * 40 + b"\r\n.\r\n--tail"
    files = [("r\u00e9sum\u00e9 \u65e5\u672c.pdf", "application/pdf", blob),
             ('../../etc/pa"ss\r\nwd', "text/plain", b"line\n"),
             ("empty.txt", "text/plain", b"")]
    fields = {"to": "a@example.org", "subject": "Files", "body": "<p>See <b>attached</b></p>",
              "html": True}
    status, answer = send(srv, acc, fields, files=files, public=public, token=token)
    assert status == 200, answer

    msg = parsed(smtp_peer.last_session().messages[0].content)
    assert msg.get_content_type() == "multipart/mixed"
    body = msg.get_body(preferencelist=("html",))
    assert body.get_content().strip() == "<p>See <b>attached</b></p>"
    assert msg.get_body(preferencelist=("plain",)).get_content().strip() == "See attached"
    got = [(a.get_filename(), a.get_content_type(), a.get_payload(decode=True))
           for a in msg.iter_attachments()]
    assert got == [(name, ctype, data) for name, ctype, data in files]
    # No file name went out raw: the evil one only in its encoded form.
    assert b"../../etc" not in smtp_peer.last_session().messages[0].content


def test_a_reply_carries_the_original_ids(srv, acc, smtp_peer):  # noqa: F811
    mail = {"to": "ann@example.org", "subject": "Re: Question", "body": "Fine.",
            "reply_to_uid": 1, "reply_folder": "INBOX"}
    status, answer = send(srv, acc, mail)
    assert status == 200, answer
    msg = parsed(smtp_peer.last_session().messages[0].content)
    assert msg["In-Reply-To"] == ORIGINAL_ID
    assert msg["References"].split() == ORIGINAL_REFS.split() + [ORIGINAL_ID]

    # The form with the default folder does the same.
    status, answer = send(srv, acc, {"to": "ann@example.org", "subject": "Re", "body": "b",
                                     "reply_to_uid": "1"}, form=True)
    assert status == 200, answer
    assert parsed(smtp_peer.last_session().messages[0].content)["In-Reply-To"] == ORIGINAL_ID


@pytest.mark.parametrize("fields, form, status, error", [
    ({"reply_to_uid": 999}, False, 404, "message not found"),
    ({"reply_to_uid": 1, "reply_folder": "Nowhere"}, False, 404, "folder not found"),
    ({"reply_to_uid": 0}, False, 400, "reply_to_uid must be a positive integer"),
    ({"reply_to_uid": 4294967296}, False, 400, "reply_to_uid must be a positive integer"),
    ({"reply_to_uid": "1"}, False, 400, "Invalid request body"),
    ({"reply_to_uid": "x"}, True, 400, "Invalid request body"),
    ({"html": "maybe"}, True, 400, "Invalid request body"),
    ({"cc": "ok@example.org, c d@example.org"}, False, 400, "invalid recipient: c d@example.org"),
    ({"bcc": "<x@example.org>"}, True, 400, "invalid recipient: <x@example.org>"),
    ({"cc": 5}, False, 400, "Invalid request body"),
])
def test_refused_sends_send_nothing(srv, acc, smtp_peer, fields, form, status, error):  # noqa: F811
    before = len(smtp_peer.sessions())
    mail = {"to": "a@example.org", "subject": "s", "body": "b", **fields}
    got, answer = send(srv, acc, mail, form=form)
    assert (got, answer["error"]) == (status, error)
    assert len(smtp_peer.sessions()) == before


@pytest.mark.parametrize("body", [
    b"--x\r\nContent-Disposition: form-data; name=\"to\"\r\n\r\na@example.org\r\n",
    b"no parts at all",
])
def test_a_broken_form_is_an_invalid_body(srv, acc, body):  # noqa: F811
    r = srv.request("POST", f"/server/mail-accounts/{acc['id']}/send", body=body,
                    headers={"Content-Type": "multipart/form-data; boundary=x"})
    assert (r.status, r.json()) == (400, {"error": "Invalid request body"})


def test_save_sent_is_stored_and_kept(srv, imap, smtp_peer):  # noqa: F811
    status, created = srv.json("POST", "/server/mail-accounts", {
        "name": "Gmail", "imap_host": imap.host, "imap_port": imap.port, "smtp_host": smtp_peer.host,
        "smtp_port": smtp_peer.port, "email": USER, "app_password": PASSWORD, "save_sent": False})
    assert status == 201 and "save_sent" not in created
    path = f"/server/mail-accounts/{created['id']}"
    assert srv.json("GET", path + "/send-options") == (200, {"save_sent": False})

    assert send(srv, created, {"to": "a@example.org", "subject": "s", "body": "b"})[0] == 200
    not_kept = parsed(smtp_peer.last_session().messages[0].content)["Message-ID"]

    # An update without the field keeps it; with it, changes it; a non-boolean is refused.
    update = {"name": "Gmail", "imap_host": imap.host, "imap_port": imap.port, "email": USER,
              "smtp_host": smtp_peer.host, "smtp_port": smtp_peer.port}
    status, updated = srv.json("PUT", path, update)
    assert status == 200 and "save_sent" not in updated
    assert srv.json("GET", path + "/send-options") == (200, {"save_sent": False})
    assert srv.json("PUT", path, {**update, "save_sent": True})[0] == 200
    assert srv.json("GET", path + "/send-options") == (200, {"save_sent": True})
    assert srv.json("PUT", path, {**update, "save_sent": "no"}) == (400, {"error": "Invalid request body"})
    assert srv.json("POST", "/server/mail-accounts", {**update, "app_password": "p", "email": "x@y",
                                                      "save_sent": 1}) == (400, {"error": "Invalid request body"})
    assert srv.json("GET", path + "/send-options") == (200, {"save_sent": True})

    # Once switched on, a send is kept; the one sent before, without a copy, is not.
    assert send(srv, created, {"to": "a@example.org", "subject": "s", "body": "b"})[0] == 200
    wait_for_copy(imap, parsed(smtp_peer.last_session().messages[0].content)["Message-ID"])
    assert copies_of(imap, not_kept) == []

    assert srv.json("GET", "/server/mail-accounts/999/send-options") == (404, {"error": "Account not found"})
    assert srv.json("GET", "/server/mail-accounts/x/send-options") == (400, {"error": "Invalid account ID"})


@pytest.mark.skipif(bool(kvt.WRAPPER), reason="Wine does not turn POSIX signals into the console events "
                    "that the Windows build stops on")
def test_a_stop_lets_a_sent_copy_under_way_finish(srv, imap, smtp_peer):  # noqa: F811
    """The mail went out: the copy that the Sent folder is to hold is stored before the program
    ends, even when the stop comes while the copy is still on its way."""
    proxy = CountingProxy(imap.host, imap.port)
    try:
        acc = create_account(srv, imap, smtp_peer, imap_host=proxy.host, imap_port=proxy.port)
        proxy.hold()  # the copy's connection reaches the proxy and waits there
        assert send(srv, acc, {"to": "a@example.org", "subject": "s", "body": "b"})[0] == 200
        message_id = parsed(smtp_peer.last_session().messages[0].content)["Message-ID"]
        wait_until(lambda: proxy.accepted >= 1, "the copy never set out")
        srv.proc.send_signal(signal.SIGTERM)
        # The stop has begun once the listener is closed; only then may the copy go on.
        wait_until(lambda: refuses_connections(srv), "the program never began to stop")
        proxy.release()
        assert srv.proc.wait(timeout=30) == 0
        assert len(copies_of(imap, message_id)) == 1
    finally:
        proxy.close()


def test_a_sent_copy_that_cannot_be_stored_is_logged(srv, smtp_peer):  # noqa: F811
    # The IMAP side is a closed port; the mail still goes out.
    acc = create_account(srv, None, smtp_peer, imap_host="127.0.0.1", imap_port=9)
    status, answer = send(srv, acc, {"to": "a@example.org", "subject": "s", "body": "b"})
    assert status == 200, answer
    assert smtp_peer.last_session().messages[0].accepted
    log = srv.wait_for_output(lambda text: "failed to save the sent copy: " in text, stream="stderr")
    assert "failed to save the sent copy: " in log


@pytest.mark.parametrize("fields, status, message, code", [
    ({"reply_to_uid": 999}, 404, "message not found", "NOT_FOUND"),
    ({"reply_to_uid": 1, "reply_folder": "Nowhere"}, 404, "folder not found", "NOT_FOUND"),
    ({"cc": "a b@example.org"}, 400, "invalid recipient: a b@example.org", "VALIDATION_ERROR"),
    ({"reply_to_uid": -5}, 400, "reply_to_uid must be a positive integer", "VALIDATION_ERROR"),
])
def test_public_refusals_use_the_envelope(srv, acc, smtp_peer, fields, status, message, code):  # noqa: F811
    token = set_public_api(srv)
    before = len(smtp_peer.sessions())
    got, answer = send(srv, acc, {"to": "a@example.org", "subject": "s", "body": "b", **fields},
                       public=True, token=token)
    assert (got, answer["message"], answer["error"]) == (status, message, code)
    assert len(smtp_peer.sessions()) == before
