"""The mailbox operations by UID against a real Dovecot over TLS, through the mailbox-probe tool.

Needs KVT_TOOLS_DIR (the build's tools directory holding mailbox-probe).
"""

import base64
import json
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

import kvt  # noqa: E402
from peers.ca import make_ca  # noqa: E402
from peers.dovecot import Dovecot  # noqa: E402

PROBE = kvt.tool_path("mailbox-probe")

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="mailbox-probe not built (KVT_TOOLS_DIR)")

ODD = 'Caf\u00e9 "q" \\ & more'
FOLDERS = {"Sent": "\\Sent", "Trash": "\\Trash", "Work/Projects": None, ODD: None,
           "Files": None}
PAYLOAD = bytes((i * 7 + i // 251) % 256 for i in range(1 << 20))


def message(subject, body="hello", extra=""):
    head = (f"From: Ann Lee <ann@example.org>\r\nTo: bob@example.org, Cy <cy@example.org>\r\n"
            f"Cc: dee@example.org\r\nSubject: {subject}\r\nDate: Mon, 2 Jan 2006 15:04:05 -0700\r\n")
    return (head + extra + "\r\n" + body + "\r\n").encode("utf-8")


# A message that is one attachment and nothing else: its body is part 1.
ONLY_A_FILE = (b"Subject: only a file\r\nMIME-Version: 1.0\r\n"
               b"Content-Type: application/pdf; name=\"x.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
               b"Content-Disposition: attachment; filename=\"x.pdf\"\r\n\r\n"
               + base64.encodebytes(b"%PDF-1.4 hello").replace(b"\n", b"\r\n"))


def with_attachment(subject):
    encoded = base64.encodebytes(PAYLOAD).decode("ascii").replace("\n", "\r\n")
    return (f"From: ann@example.org\r\nTo: bob@example.org\r\nSubject: {subject}\r\n"
            "Message-ID: <att@example.org>\r\nReferences: <a@x> <b@x>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the file\r\n"
            "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n"
            + encoded + "--b1--\r\n").encode("ascii")


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("ca"))


def start(tmp_path_factory, ca, hide=(), folders=None, users=("u@x",)):
    server = Dovecot(tmp_path_factory.mktemp("dovecot"), ca, users={u: "pw" for u in users},
                     folders=FOLDERS if folders is None else folders, hide_capabilities=hide)
    for user in users:
        server.add_messages(user, [message(f"msg {i}") for i in range(1, 61)])
        server.add_message(user, with_attachment("with file"))
        server.add_message(user, message("odd one"), folder=ODD)
        server.add_message(user, message("old project", body="needle"), folder="Work/Projects",
                           seen=True)
        server.add_message(user, message("binned"), folder="Trash")
        server.add_messages(user, [ONLY_A_FILE, message("gr\u00fc\u00dfe", body="sch\u00f6ne Gr\u00fc\u00dfe")],
                            folder="Files")
    return server.start()


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):
    server = start(tmp_path_factory, ca, users=("u@x", "del@x", "flags@x"))
    yield server
    server.stop()


def probe(ca, server, op, user, *args):
    """Runs mailbox-probe; returns (exit status, parsed JSON or the output text)."""
    proc = kvt.run_tool([PROBE, op, server.host, server.port, user, "pw", *args], env=ca.env(),
                        timeout=60)
    out = proc.stdout.decode("utf-8").strip()
    try:
        return proc.returncode, json.loads(out)
    except ValueError:
        return proc.returncode, out


def test_folders_with_special_use_counts_and_odd_names(ca, imap):
    status, folders = probe(ca, imap, "folders", "u@x")
    assert status == 0, folders
    by_name = {f["name"]: f for f in folders}
    assert folders[0]["name"] == "INBOX"
    expected = {
        "INBOX": ("", 61, 61),
        "Sent": ("sent", 0, 0),
        "Trash": ("trash", 1, 1),
        "Work/Projects": ("", 1, 0),
        ODD: ("", 1, 1),
    }
    for name, (special, total, unread) in expected.items():
        f = by_name[name]
        assert (f["special_use"], f["total"], f["unread"]) == (special, total, unread), name
        assert f["delimiter"] == "/"
    assert "Work" not in by_name  # a level that holds no mail of its own


@pytest.mark.parametrize("folder,page,size,subjects", [
    ("INBOX", 1, 3, ["with file", "msg 60", "msg 59"]),
    ("INBOX", 21, 3, ["msg 1"]),
    ("INBOX", 22, 3, []),
    (ODD, 1, 10, ["odd one"]),
    ("Work/Projects", 1, 10, ["old project"]),
])
def test_pages_come_newest_first(ca, imap, folder, page, size, subjects):
    status, result = probe(ca, imap, "list", "u@x", folder, page, size)
    assert status == 0, result
    assert [m["subject"] for m in result["messages"]] == subjects
    uids = [m["uid"] for m in result["messages"]]
    assert uids == sorted(uids, reverse=True)
    assert result["uid_validity"] > 0
    if folder == "INBOX" and page == 1:
        first, second = result["messages"][:2]
        assert first["has_attachments"] and not second["has_attachments"]
        assert second["to"] == ["bob@example.org", "Cy <cy@example.org>"]
        assert second["cc"] == ["dee@example.org"]
        assert second["date"] == "2006-01-02T15:04:05-07:00"


def test_search_counts_every_match(ca, imap):
    status, result = probe(ca, imap, "search", "u@x", "INBOX", "hello", 1, 100)
    assert status == 0, result
    assert result["total"] == 60  # past the 50 that the INBOX search keeps
    assert [m["subject"] for m in result["messages"][:2]] == ["msg 60", "msg 59"]
    status, result = probe(ca, imap, "search", "u@x", "Work/Projects", "needle", 1, 10)
    assert [m["subject"] for m in result["messages"]] == ["old project"]


def test_message_and_attachment_by_uid_without_marking_read(ca, imap):
    status, page = probe(ca, imap, "list", "u@x", "INBOX", 1, 1)
    uid, validity = page["messages"][0]["uid"], page["uid_validity"]
    status, msg = probe(ca, imap, "get", "u@x", "INBOX", uid, validity)
    assert status == 0, msg
    assert msg["message_id"] == "<att@example.org>"
    assert msg["references"] == "<a@x> <b@x>"
    assert "see the file" in msg["text_body"]
    assert [(a["part"], a["filename"], a["size"]) for a in msg["attachments"]] == \
        [("2", "data.bin", len(PAYLOAD))]
    status, data = probe(ca, imap, "attachment", "u@x", "INBOX", uid, "2", validity)
    assert status == 0, data if status else ""
    assert data["filename"] == "data.bin"
    assert bytes.fromhex(data["hex"]) == PAYLOAD
    assert "S" not in imap.flags("u@x", 61)


def test_a_message_that_is_only_an_attachment(ca, imap):
    status, page = probe(ca, imap, "list", "u@x", "Files", 1, 10)
    uid = {m["subject"]: m["uid"] for m in page["messages"]}["only a file"]
    assert [m["has_attachments"] for m in page["messages"]] == [False, True]
    status, msg = probe(ca, imap, "get", "u@x", "Files", uid)
    assert [(a["part"], a["filename"]) for a in msg["attachments"]] == [("1", "x.pdf")]
    status, data = probe(ca, imap, "attachment", "u@x", "Files", uid, "1")
    assert status == 0, data
    assert bytes.fromhex(data["hex"]) == b"%PDF-1.4 hello"


@pytest.mark.parametrize("query", ["sch\u00f6ne", "GR\u00dc\u00dfE"])
def test_search_in_utf8(ca, imap, query):
    status, result = probe(ca, imap, "search", "u@x", "Files", query, 1, 10)
    assert status == 0, result
    assert [m["subject"] for m in result["messages"]] == ["gr\u00fc\u00dfe"]


@pytest.mark.parametrize("op,args,expected", [
    ("list", ["Nope", 1, 10], "folder_not_found: folder not found"),
    ("get", ["INBOX", 9999], "message_not_found: message not found"),
    ("get", ["INBOX", 1, 12345], "mailbox_changed: mailbox changed, reload the list"),
    ("attachment", ["INBOX", 61, "1"], "part_not_found: attachment not found"),
    ("attachment", ["INBOX", 61, "7"], "part_not_found: attachment not found"),
    ("flags", ["INBOX", 9999, "read"], "message_not_found: message not found"),
    ("delete", ["Nope", 1], "folder_not_found: folder not found"),
])
def test_bad_addresses_are_refused(ca, imap, op, args, expected):
    status, out = probe(ca, imap, op, "u@x", *args)
    assert (status, out) == (1, expected)


def test_flags_change_on_the_server(ca, imap):
    for what, letter, present in [("read", "S", True), ("flag", "F", True),
                                  ("unread", "S", False), ("unflag", "F", False)]:
        status, summary = probe(ca, imap, "flags", "flags@x", "INBOX", 3, what)
        assert status == 0, summary
        assert (letter in imap.flags("flags@x", 3)) == present, what
        assert summary["uid"] == 3


def test_delete_moves_to_trash_then_removes_only_that_message(ca, imap):
    status, out = probe(ca, imap, "delete", "del@x", "INBOX", 5)
    assert (status, out) == (0, True)
    assert imap.count("del@x") == 60
    assert imap.count("del@x", folder="Trash") == 2
    status, page = probe(ca, imap, "list", "del@x", "Trash", 1, 10)
    by_subject = {m["subject"]: m["uid"] for m in page["messages"]}
    assert sorted(by_subject) == ["binned", "msg 5"]
    status, out = probe(ca, imap, "delete", "del@x", "Trash", by_subject["msg 5"])
    assert (status, out) == (0, True)
    status, page = probe(ca, imap, "list", "del@x", "Trash", 1, 10)
    assert [m["subject"] for m in page["messages"]] == ["binned"]


def test_append_files_a_seen_copy_in_sent(ca, imap, tmp_path):
    raw = tmp_path / "m.eml"
    raw.write_bytes(message("sent copy"))
    status, out = probe(ca, imap, "append", "u@x", raw)
    assert (status, out) == (0, True)
    assert imap.count("u@x", folder="Sent") == 1
    assert "S" in imap.flags("u@x", 1, folder="Sent")


@pytest.mark.parametrize("hide,folders,expect_trash,outcome", [
    (("MOVE",), None, 2, True),                      # COPY, flag, UID EXPUNGE
    (("MOVE", "UIDPLUS"), None, 1, "cannot_delete"),  # nothing safe left
    ((), {"Work/Projects": None}, None, "cannot_delete: failed to delete message: no trash folder"),
])
def test_delete_on_narrower_servers(ca, tmp_path_factory, hide, folders, expect_trash, outcome):
    server = start(tmp_path_factory, ca, hide=hide, folders=folders)
    try:
        status, out = probe(ca, server, "delete", "u@x", "INBOX", 5)
        if outcome is True:
            assert (status, out) == (0, True)
        else:
            assert status == 1 and out.startswith(outcome), out
        assert server.count("u@x") == (60 if outcome is True else 61)
        if expect_trash is not None:
            assert server.count("u@x", folder="Trash") == expect_trash
        # Nothing else was flagged for removal on the way.
        assert not any("T" in server.flags("u@x", n) for n in range(1, server.count("u@x") + 1))
    finally:
        server.stop()


def test_without_special_use_no_folder_is_guessed(ca, tmp_path_factory, tmp_path):
    server = start(tmp_path_factory, ca, hide=("SPECIAL-USE",), folders={"Sent": None})
    try:
        status, folders = probe(ca, server, "folders", "u@x")
        assert status == 0, folders
        assert all(f["special_use"] == "" for f in folders)
        raw = tmp_path / "m.eml"
        raw.write_bytes(message("sent copy"))
        assert probe(ca, server, "append", "u@x", raw) == (0, True)  # the folder named Sent
        assert server.count("u@x", folder="Sent") == 1
    finally:
        server.stop()
