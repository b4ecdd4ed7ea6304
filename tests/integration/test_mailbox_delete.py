"""Console API: delete on servers that lack what a safe move needs. Without MOVE the message is
copied, flagged and expunged by its UID alone; without a trash folder, or without a way to
expunge one message only, delete answers 409 and leaves every message where it was."""

import pytest

from test_api_fixtures import USER, ca, create_account, message, srv, start_api_server  # noqa: F401
from test_mailbox_fixtures import folder_url, listing, mailbox_dovecot, uid_of

SUBJECTS = ["Keep one", "Delete me", "Keep two"]


@pytest.mark.parametrize("folders, hidden, refusal", [
    ({"Trash": "\\Trash"}, ("MOVE",), None),
    ({"Trash": "\\Trash"}, ("MOVE", "UIDPLUS"),
     "failed to delete message: the server cannot move messages safely (no MOVE or UIDPLUS)"),
    ({"Bin": None}, (), "failed to delete message: no trash folder"),
    ({"Trash": None}, (), "failed to delete message: no trash folder"),
])
def test_delete_without_move_or_trash(srv, ca, tmp_path, folders, hidden, refusal):  # noqa: F811
    imap = mailbox_dovecot(tmp_path / "imap", ca, folders=folders, hide_capabilities=hidden)
    try:
        imap.add_messages(USER, [message(s) for s in SUBJECTS], seen=True)
        acc = create_account(srv, imap)
        uid = uid_of(srv, acc, "INBOX", "Delete me")
        status, got = srv.json("DELETE", folder_url(acc, "INBOX") + f"/messages/{uid}")
        left = [m["subject"] for m in listing(srv, acc, "INBOX")["messages"]]
        if refusal is None:
            assert (status, got) == (200, {"deleted": True, "message": "Message deleted"})
            assert left == ["Keep two", "Keep one"]
            assert [m["subject"] for m in listing(srv, acc, "Trash")["messages"]] == ["Delete me"]
        else:
            assert (status, got) == (409, {"error": refusal})
            assert left == SUBJECTS[::-1]
            # Nothing was marked for a later expunge either.
            assert [imap.flags(USER, n) for n in (1, 2, 3)] == ["S", "S", "S"]
    finally:
        imap.stop()
