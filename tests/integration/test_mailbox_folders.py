"""Console API: an account's folders and their messages by UID, against a real Dovecot with
special-use folders, non-ASCII names and real-world MIME: listing, paging, search, reading
without marking read, attachments, flags, delete to the trash, and the 404 and 409 answers."""

import base64
import email
import email.policy
import hashlib
import re
import urllib.parse

import pytest

from test_api_fixtures import (PASSWORD, USER, ca, create_account, message, srv,  # noqa: F401
                               start_api_server)
from test_mailbox_fixtures import (FOLDERS, QUOTED, folder_url, listing, mailbox_dovecot,
                                   recreate_folder, uid_of)

PAGED = 60
BIG = bytes(range(256)) * (10 * 1024 * 1024 // 256)  # 10 MiB, every byte value
PDF = b"%PDF-1.4\n" + bytes(range(256)) * 4
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def b64(data):
    return base64.encodebytes(data).decode().replace("\n", "\r\n")


def mime(subject, content_type, body, extra=""):
    return (f"From: Ann Lee <ann@example.org>\r\nTo: owner@example.test, Bob <bob@example.org>\r\n"
            f"Cc: Carol <carol@example.org>\r\nReply-To: list@example.org\r\n"
            f"Subject: {subject}\r\nDate: Tue, 3 Jan 2006 10:00:00 +0000\r\n"
            f"Message-ID: <{subject.replace(' ', '-')}@example.org>\r\n{extra}"
            f"MIME-Version: 1.0\r\nContent-Type: {content_type}\r\n\r\n{body}").encode()


def multipart(subject, parts, kind="mixed", extra=""):
    body = "".join(f"--b1\r\n{p}\r\n" for p in parts) + "--b1--\r\n"
    return mime(subject, f'multipart/{kind}; boundary="b1"', body, extra)


TEXT_PART = "Content-Type: text/plain; charset=utf-8\r\n\r\nSee the attachment.\r\n"
# Name -> (raw message, [(filename, content type, bytes, content id, inline)]).
MIME_CASES = {
    "RFC 2231 continuation": (multipart("RFC 2231 continuation", [
        TEXT_PART,
        "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n filename*0*=UTF-8''Gr%C3%BC;\r\n filename*1*=%C3%9Fe.pdf\r\n\r\n"
        + b64(PDF)]), [("Grüße.pdf", "application/pdf", PDF, "", False)]),
    "RFC 2047 name": (multipart("RFC 2047 name", [
        TEXT_PART,
        'Content-Type: text/plain; name="=?UTF-8?B?5pel5pys6KqeLnR4dA==?="\r\n'
        "Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: attachment\r\n\r\n"
        "caf=C3=A9 au lait=\r\n and more\r\n"]), [("日本語.txt", "text/plain", "café au lait and more\r\n".encode(), "", False)]),
    "Inline image": (multipart("Inline image", [
        'Content-Type: text/html; charset=utf-8\r\n\r\n<p>Logo: <img src="cid:logo@example.org"></p>\r\n',
        "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <logo@example.org>\r\n"
        'Content-Disposition: inline; filename="logo.png"\r\n\r\n' + b64(PNG)], kind="related"),
        [("logo.png", "image/png", PNG, "logo@example.org", True)]),
    "Forwarded message": (multipart("Forwarded message", [
        TEXT_PART,
        'Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename="inner.eml"\r\n\r\n'
        + message("Inner", body="inner body").decode()]),
        [("inner.eml", "message/rfc822", message("Inner", body="inner body"), "", False)]),
    "Evil name": (multipart("Evil name", [
        TEXT_PART,
        "Content-Type: text/html\r\nContent-Disposition: attachment; filename*=UTF-8''..%2Fa%22b%0D%0A.txt\r\n\r\n"
        "<script>alert(1)</script>\r\n"]), [('../a"b\r\n.txt', "text/html", b"<script>alert(1)</script>\r\n", "", False)]),
    "Big attachment": (multipart("Big attachment", [
        TEXT_PART,
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        'Content-Disposition: attachment; filename="big.bin"\r\n\r\n' + b64(BIG)]),
        [("big.bin", "application/octet-stream", BIG, "", False)]),
}
WORK = ["Work one", "Work two", "Work three"]


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    server = mailbox_dovecot(tmp_path_factory.mktemp("imap"), ca)
    server.add_messages(USER, [raw for raw, _ in MIME_CASES.values()])
    server.add_message(USER, message("Already read"), seen=True)
    server.add_messages(USER, [message(f"Message {i:02d}", body=f"common words, number {i}")
                               for i in range(1, PAGED + 1)], folder="Paged")
    server.add_message(USER, message("Fertig", body="Entwurf"), folder="Entwürfe")
    server.add_message(USER, message("Konnichiwa"), folder="日本語")
    server.add_message(USER, message("Quoted"), folder=QUOTED)
    server.add_messages(USER, [message(s) for s in WORK], folder="Work/Projects")
    server.add_messages(USER, [message("Before")], folder="Recreate")
    yield server
    server.stop()


@pytest.fixture
def acc(srv, imap):  # noqa: F811
    return create_account(srv, imap)


def test_folders_with_special_use_counts_and_names(srv, acc):  # noqa: F811
    status, got = srv.json("GET", f"/server/mail-accounts/{acc['id']}/folders")
    assert status == 200, got
    assert list(got) == ["folders"]
    by_name = {f["name"]: f for f in got["folders"]}
    for f in got["folders"]:
        assert list(f) == ["name", "delimiter", "special_use", "total", "unread"]
    want = {  # name: (special use, total, unread)
        "INBOX": ("", len(MIME_CASES) + 1, len(MIME_CASES)),
        "Sent": ("sent", 0, 0), "Entwürfe": ("drafts", 1, 1), "Trash": ("trash", 0, 0),
        "Junk": ("junk", 0, 0), "Archive": ("archive", 0, 0), "日本語": ("", 1, 1),
        QUOTED: ("", 1, 1), "Work/Projects": ("", len(WORK), len(WORK)), "Paged": ("", PAGED, PAGED),
    }
    for name, (special, total, unread) in want.items():
        assert name in by_name, (name, sorted(by_name))
        f = by_name[name]
        assert (f["special_use"], f["total"], f["unread"], f["delimiter"]) == (special, total, unread, "/"), f
    assert set(by_name) <= set(want) | set(FOLDERS) | {"Work"}


@pytest.mark.parametrize("folder, subjects", [
    ("Entwürfe", ["Fertig"]),
    ("日本語", ["Konnichiwa"]),
    (QUOTED, ["Quoted"]),
    ("Work/Projects", WORK[::-1]),
    ("INBOX", ["Already read", *list(MIME_CASES)[::-1]]),
])
def test_folders_open_by_their_names(srv, acc, folder, subjects):  # noqa: F811
    got = listing(srv, acc, folder)
    assert [m["subject"] for m in got["messages"]] == subjects
    assert got["total"] == len(subjects) and got["uid_validity"] > 0


def test_paging_newest_first(srv, acc):  # noqa: F811
    seen = []
    for page in (1, 2, 3, 4):
        got = listing(srv, acc, "Paged", f"?page={page}&page_size=17")
        assert list(got) == ["messages", "total", "page", "page_size", "uid_validity"]
        assert (got["total"], got["page"], got["page_size"]) == (PAGED, page, 17)
        seen += got["messages"]
    assert [m["subject"] for m in seen] == [f"Message {i:02d}" for i in range(PAGED, 0, -1)]
    uids = [m["uid"] for m in seen]
    assert uids == sorted(uids, reverse=True) and len(set(uids)) == PAGED
    first = seen[0]
    assert list(first) == ["uid", "from", "to", "cc", "subject", "date", "is_read", "is_flagged",
                           "has_attachments", "size"]
    assert (first["from"], first["to"], first["cc"]) == ("Ann Lee <ann@example.org>", ["owner@example.test"], [])
    assert first["date"] == "2006-01-02T15:04:05-07:00"
    assert (first["is_read"], first["is_flagged"], first["has_attachments"]) == (False, False, False)
    assert first["size"] == len(message("Message 60", body="common words, number 60"))
    # Defaults and bounds as the INBOX list has them; past the end, an empty page.
    for query, page, size, count in [("", 1, 20, 20), ("?page=0&page_size=101", 1, 20, 20),
                                     ("?page=x&page_size=100", 1, 100, PAGED), ("?page=7", 7, 20, 0)]:
        got = listing(srv, acc, "Paged", query)
        assert (got["page"], got["page_size"], len(got["messages"])) == (page, size, count), query


def test_search_reaches_every_match(srv, acc):  # noqa: F811
    base = folder_url(acc, "Paged") + "/search"
    status, got = srv.json("GET", base + "?q=common&page_size=100")
    assert status == 200, got
    assert got["total"] == PAGED
    assert [m["subject"] for m in got["messages"]] == [f"Message {i:02d}" for i in range(PAGED, 0, -1)]
    status, got = srv.json("GET", base + "?q=common&page=3&page_size=25")
    assert [m["subject"] for m in got["messages"]] == [f"Message {i:02d}" for i in range(10, 0, -1)]
    status, got = srv.json("GET", base + "?q=number+42")
    assert [m["subject"] for m in got["messages"]] == ["Message 42"]
    status, got = srv.json("GET", base + "?q=absent-word")
    assert (status, got["messages"], got["total"]) == (200, [], 0)
    assert srv.json("GET", base) == (400, {"error": "Search query is required"})


def test_read_whole_message_without_marking_it_read(srv, acc, imap):  # noqa: F811
    uid = uid_of(srv, acc, "INBOX", "Inline image")
    status, got = srv.json("GET", folder_url(acc, "INBOX") + f"/messages/{uid}")
    assert status == 200, got
    assert list(got)[:12] == ["uid", "from", "to", "cc", "reply_to", "date", "subject", "message_id",
                              "references", "text_body", "html_body", "attachments"]
    assert (got["uid"], got["subject"], got["from"]) == (uid, "Inline image", "Ann Lee <ann@example.org>")
    assert got["to"] == ["owner@example.test", "Bob <bob@example.org>"]
    assert (got["cc"], got["reply_to"]) == (["Carol <carol@example.org>"], ["list@example.org"])
    assert got["message_id"] == "<Inline-image@example.org>"
    assert 'src="cid:logo@example.org"' in got["html_body"]
    n = list(MIME_CASES).index("Inline image") + 1
    assert "S" not in imap.flags(USER, n)
    assert listing(srv, acc, "INBOX")["messages"][-n]["is_read"] is False


@pytest.mark.parametrize("name", list(MIME_CASES))
def test_attachments_listed_and_downloaded(srv, acc, name):  # noqa: F811
    uid = uid_of(srv, acc, "INBOX", name)
    status, got = srv.json("GET", folder_url(acc, "INBOX") + f"/messages/{uid}")
    assert status == 200, got
    want = MIME_CASES[name][1]
    assert [(a["filename"], a["content_type"], a["size"], a["content_id"], a["inline"])
            for a in got["attachments"]] == [(f, t, len(b), c, i) for f, t, b, c, i in want]
    summary = [m for m in listing(srv, acc, "INBOX")["messages"] if m["uid"] == uid][0]
    assert summary["has_attachments"] is True
    for a, (filename, ctype, data, _, _) in zip(got["attachments"], want):
        r = srv.request("GET", folder_url(acc, "INBOX") + f"/messages/{uid}/attachments/{a['part']}")
        assert r.status == 200
        assert hashlib.sha256(r.body).hexdigest() == hashlib.sha256(data).hexdigest()
        assert r.header("Content-Type") == ("application/octet-stream" if ctype == "text/html" else ctype)
        assert r.header("X-Content-Type-Options") == "nosniff"
        assert r.header("Content-Security-Policy") == "sandbox"
        # attachment; filename="<plain fallback>"[; filename*=UTF-8''<the name, percent-encoded>]
        m = re.fullmatch(r'attachment; filename="([^"\\/\x00-\x1f\x7f]*)"(?:; filename\*=UTF-8\'\'([!-~]+))?',
                         r.header("Content-Disposition"))
        assert m, r.header("Content-Disposition")
        if m.group(2):
            assert urllib.parse.unquote(m.group(2)) == filename
        else:
            assert m.group(1) == filename


def test_flags_change_on_the_server(srv, acc, imap):  # noqa: F811
    uid = uid_of(srv, acc, "INBOX", "RFC 2047 name")
    n = list(MIME_CASES).index("RFC 2047 name") + 1
    url = folder_url(acc, "INBOX") + f"/messages/{uid}"
    for body, read, flagged, letters in [
        ({"is_read": True}, True, False, "S"),
        ({"is_flagged": True}, True, True, "FS"),
        ({"is_read": False, "is_flagged": True}, False, True, "F"),
        ({"is_flagged": False}, False, False, ""),
    ]:
        status, got = srv.json("PATCH", url, body)
        assert status == 200, got
        assert (got["uid"], got["is_read"], got["is_flagged"], got["subject"]) == (uid, read, flagged, "RFC 2047 name")
        assert "".join(sorted(imap.flags(USER, n))) == letters, body
    assert srv.json("PATCH", url, {}) == (400, {"error": "is_read or is_flagged is required"})


def test_missing_folders_messages_and_parts(srv, acc):  # noqa: F811
    inbox = folder_url(acc, "INBOX")
    uid = uid_of(srv, acc, "INBOX", "RFC 2231 continuation")
    folder = {"error": "folder not found"}
    msg = {"error": "message not found"}
    part = {"error": "attachment not found"}
    for method, target, body, want in [
        ("GET", folder_url(acc, "Nope") + "/messages", None, folder),
        ("GET", folder_url(acc, "Nope") + "/search?q=x", None, folder),
        ("GET", folder_url(acc, "Nope") + "/messages/1", None, folder),
        ("PATCH", folder_url(acc, "Nope") + "/messages/1", {"is_read": True}, folder),
        ("DELETE", folder_url(acc, "Nope") + "/messages/1", None, folder),
        ("GET", folder_url(acc, "Nope") + "/messages/1/attachments/2", None, folder),
        ("GET", f"{inbox}/messages/4294967295", None, msg),
        ("PATCH", f"{inbox}/messages/4294967295", {"is_flagged": True}, msg),
        ("DELETE", f"{inbox}/messages/4294967295", None, msg),
        ("GET", f"{inbox}/messages/4294967295/attachments/2", None, msg),
        ("GET", f"{inbox}/messages/{uid}/attachments/1", None, part),
        ("GET", f"{inbox}/messages/{uid}/attachments/9", None, part),
        ("GET", f"{inbox}/messages/{uid}/attachments/2.1", None, part),
        ("GET", f"{inbox}/messages/{uid}/attachments/x", None, part),
        ("GET", f"/server/mail-accounts/{acc['id'] + 1000}/folders/INBOX/messages/1", None,
         {"error": "Account not found"}),
    ]:
        assert srv.json(method, target, body) == (404, want), (method, target)


def test_parent_level_without_mailbox_is_not_a_folder(srv, acc):  # noqa: F811
    assert srv.json("GET", folder_url(acc, "Work") + "/messages") == (404, {"error": "folder not found"})


def test_uid_validity_change_answers_409(srv, acc, imap, ca):  # noqa: F811
    before = listing(srv, acc, "Recreate")
    old = before["uid_validity"]
    uid = before["messages"][0]["uid"]
    url = folder_url(acc, "Recreate") + f"/messages/{uid}"
    assert srv.json("GET", f"{url}?uid_validity={old}")[0] == 200
    recreate_folder(imap, ca, "Recreate", [message("After")])
    after = listing(srv, acc, "Recreate")
    assert after["uid_validity"] != old and after["messages"][0]["uid"] == uid
    changed = (409, {"error": "mailbox changed, reload the list"})
    for method, target, body in [("GET", url, None), ("PATCH", url, {"is_read": True}),
                                 ("DELETE", url, None), ("GET", url + "/attachments/2", None)]:
        assert srv.json(method, f"{target}?uid_validity={old}", body) == changed, method
    # The message that took the UID was not touched.
    assert listing(srv, acc, "Recreate")["messages"][0]["is_read"] is False
    assert imap.count(USER, "Trash") == 0
    status, got = srv.json("GET", f"{url}?uid_validity={after['uid_validity']}")
    assert (status, got["subject"]) == (200, "After")


def test_delete_moves_to_trash_then_removes(srv, acc, imap):  # noqa: F811
    work = folder_url(acc, "Work/Projects")
    uid = uid_of(srv, acc, "Work/Projects", "Work two")
    assert srv.json("DELETE", f"{work}/messages/{uid}") == (200, {"deleted": True, "message": "Message deleted"})
    assert [m["subject"] for m in listing(srv, acc, "Work/Projects")["messages"]] == ["Work three", "Work one"]
    trash = listing(srv, acc, "Trash")
    assert [m["subject"] for m in trash["messages"]] == ["Work two"]
    in_trash = trash["messages"][0]["uid"]
    assert srv.json("DELETE", folder_url(acc, "Trash") + f"/messages/{in_trash}")[0] == 200
    assert listing(srv, acc, "Trash")["messages"] == [] and imap.count(USER, "Trash") == 0
    assert srv.json("GET", folder_url(acc, "Trash") + f"/messages/{in_trash}") == (
        404, {"error": "message not found"})


def test_bad_input_answers_400_before_the_mail_server(srv, acc):  # noqa: F811
    inbox = folder_url(acc, "INBOX")
    for target, error in [
        ("/server/mail-accounts/x/folders", "Invalid account ID"),
        ("/server/mail-accounts/x/folders/INBOX/messages", "Invalid account ID"),
        (f"{inbox}/messages/0", "Invalid UID"),
        (f"{inbox}/messages/-1", "Invalid UID"),
        (f"{inbox}/messages/4294967296", "Invalid UID"),
        (f"{inbox}/messages/1?uid_validity=0", "Invalid uid_validity"),
        (f"{inbox}/messages/1?uid_validity=x", "Invalid uid_validity"),
    ]:
        assert srv.json("GET", target) == (400, {"error": error}), target
    assert srv.json("PATCH", f"{inbox}/messages/1", "not json") == (400, {"error": "Invalid request body"})


def test_wrong_password_is_a_mail_failure(srv, imap):  # noqa: F811
    acc = create_account(srv, imap, app_password="wrong")
    for suffix in ("/folders", "/folders/INBOX/messages", "/folders/INBOX/messages/1"):
        status, got = srv.json("GET", f"/server/mail-accounts/{acc['id']}{suffix}")
        assert status == 500 and "login failed: " in got["error"], (suffix, got)
