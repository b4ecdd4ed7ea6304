"""Secrets at rest: mail passwords and the API token are sealed with the data key before they
are written, so that no file of the database holds one in the clear; the key's file (kvt.key
beside the database, or KVT_SECRET_KEY); a lost key or an altered value answered as such and
healed by entering the password again; a database of the earlier version sealed at start."""

import contextlib
import pathlib
import re
import sqlite3
import stat
import subprocess

import pytest

import kvt
from test_api_fixtures import (PASSWORD, USER, ca, create_account, message, set_public_api,  # noqa: F401
                               start_api_server, start_dovecot)

MAKE_V1_DB = pathlib.Path(__file__).resolve().parents[1] / "peers" / "make_v1_db.py"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
UNREADABLE = "stored password cannot be read: enter it again on the Mail Accounts page"
UNREADABLE_TOKEN = "stored token cannot be read: make a new one on the API Settings page"
OTHER_USER = "other@example.test"
OTHER_PASSWORD = "second-secret-9f3b"
KEY_HEX = "8f" * 16 + "3c" * 16
PARAMS = "account_id=" + USER.replace("@", "%40") + "&extension_id=ext-1&extension_version=2.0"


@pytest.fixture(scope="module")
def imap(ca, tmp_path_factory):  # noqa: F811
    users = {USER: PASSWORD, OTHER_USER: OTHER_PASSWORD}
    msgs = {USER: [message("Kept across restarts")]}
    server = start_dovecot(tmp_path_factory.mktemp("imap"), ca, users, msgs)
    yield server
    server.stop()


def database_files(db):
    """The database file and whichever of its write-ahead log and journal exist now."""
    return [p for p in (db, pathlib.Path(f"{db}-wal"), pathlib.Path(f"{db}-journal")) if p.exists()]


def assert_nothing_in_clear(db, *secrets):
    for path in database_files(db):
        data = path.read_bytes()
        for s in secrets:
            assert s.encode() not in data, f"{s!r} in {path.name}"


def inbox(srv, acc_id):
    return srv.json("GET", f"/server/mail-accounts/{acc_id}/emails")


def key_file(db):
    return pathlib.Path(db).parent / "kvt.key"


def assert_key_file_shape(db):
    """Linux: the key itself, readable by its owner alone. Windows: a DPAPI blob for the user
    (it starts with the blob's version, 1), never the 32 bytes of the key."""
    data = key_file(db).read_bytes()
    if kvt.target_os() == "windows":
        assert len(data) > 32 and data[:4] == b"\x01\x00\x00\x00", data[:16]
    else:
        assert len(data) == 32
        assert stat.S_IMODE(key_file(db).stat().st_mode) == 0o600
        assert stat.S_IMODE(key_file(db).parent.stat().st_mode) == 0o700


def test_no_file_holds_a_secret_and_mail_lists_after_a_restart(start_api_server, imap, tmp_path):  # noqa: F811
    db = tmp_path / "data" / "kvt.db"
    env = {"KVT_DB_PATH": str(db)}
    srv = start_api_server(env=env, sub="first")
    acc = create_account(srv, imap)
    other = create_account(srv, imap, email=OTHER_USER, app_password="first-" + OTHER_PASSWORD)
    status, _ = srv.json("PUT", f"/server/mail-accounts/{other['id']}",
                         {"name": "Other", "imap_host": imap.host, "imap_port": imap.port,
                          "email": OTHER_USER, "app_password": OTHER_PASSWORD})
    assert status == 200
    token = set_public_api(srv)
    status, got = inbox(srv, acc["id"])
    assert status == 200 and got["emails"][0]["subject"] == "Kept across restarts", got
    assert inbox(srv, other["id"])[0] == 200
    secrets = (PASSWORD, OTHER_PASSWORD, "first-" + OTHER_PASSWORD, token)
    assert_nothing_in_clear(db, *secrets)  # while it runs, the log holding the latest writes
    assert srv.request("GET", "/server/settings/token").json()["token"] == token
    assert_key_file_shape(db)
    srv.stop()
    assert_nothing_in_clear(db, *secrets)

    again = start_api_server(env=env, sub="second")
    status, got = inbox(again, acc["id"])
    assert status == 200 and got["emails"][0]["subject"] == "Kept across restarts", got
    r = again.request("GET", "/api/mails?" + PARAMS, headers={"X-API-Token": token})
    assert r.status == 200, r.text
    assert again.request("GET", "/server/settings/token").json() == {"has_token": True, "token": token}
    # Nothing to seal: no count line, no other line than the start message and the console link.
    assert re.fullmatch(STAMP + r"KVT Server running on http://\S+\n" + STAMP + r"Console: http://\S+\n",
                        again.stderr()), again.stderr()
    assert_nothing_in_clear(db, *secrets)


def test_two_programs_started_at_once_share_one_key(start_api_server, imap, tmp_path):  # noqa: F811
    db = tmp_path / "data" / "kvt.db"
    env = {"KVT_DB_PATH": str(db)}
    # A database made and migrated already (with a key of the environment: no kvt.key), so that
    # the two starts race for the key file alone.
    start_api_server(env={**env, "KVT_SECRET_KEY": KEY_HEX}, sub="made").stop()
    assert not key_file(db).exists()
    first = start_api_server(env=env, sub="one", wait=False)
    second = start_api_server(env=env, sub="two", wait=False)
    for srv in (first, second):
        assert kvt._wait_listening(srv.host, srv.port, srv.proc, kvt.START_TIMEOUT), srv.stderr()
    acc = create_account(first, imap)
    # What one sealed, the other opens: both hold the key of the one kvt.key.
    status, got = inbox(second, acc["id"])
    assert status == 200 and got["emails"][0]["subject"] == "Kept across restarts", got
    assert [p.name for p in db.parent.iterdir() if p.name.startswith("kvt.key")] == ["kvt.key"]


def damage(db, case, acc_id):
    if case == "key file removed":
        key_file(db).unlink()
    elif case == "key file of the wrong size":
        key_file(db).write_bytes(key_file(db).read_bytes()[:31])
    else:  # one byte of the stored value altered
        with db_connect_path(db) as conn:
            (stored,) = conn.execute("SELECT app_password FROM mail_accounts WHERE id = ?", (acc_id,)).fetchone()
            i = len("kvt-sealed:") + 20
            altered = stored[:i] + ("A" if stored[i] != "A" else "B") + stored[i + 1:]
            conn.execute("UPDATE mail_accounts SET app_password = ? WHERE id = ?", (altered, acc_id))


@contextlib.contextmanager
def db_connect_path(db):
    """A second connection on the database file (autocommit), while no server or another runs."""
    conn = sqlite3.connect(db, timeout=10, isolation_level=None)
    try:
        yield conn
    finally:
        conn.close()


def stored_values(db):
    with db_connect_path(db) as conn:
        return conn.execute("SELECT id, email, app_password FROM mail_accounts UNION ALL "
                            "SELECT id, 'token', auth_token FROM api_settings ORDER BY 2").fetchall()


@pytest.mark.parametrize("case", ["key file removed", "key file of the wrong size", "value altered"])
def test_unreadable_password_answers_then_heals(start_api_server, imap, tmp_path, case):  # noqa: F811
    db = tmp_path / "data" / "kvt.db"
    env = {"KVT_DB_PATH": str(db)}
    srv = start_api_server(env=env, sub="before")
    acc = create_account(srv, imap)
    token = set_public_api(srv)
    srv.stop()
    damage(db, case, acc["id"])
    before = stored_values(db)

    srv = start_api_server(env=env, sub="after")
    # What needs no secret works: status, console, account list and the account itself.
    assert srv.request("GET", "/api/status").status == 200
    assert srv.request("GET", "/").status == 200
    status, listed = srv.json("GET", "/server/mail-accounts")
    assert status == 200 and [a["id"] for a in listed] == [acc["id"]]
    assert srv.json("GET", f"/server/mail-accounts/{acc['id']}")[0] == 200
    # Every console call that needs the password answers the same.
    base = f"/server/mail-accounts/{acc['id']}"
    for method, path in [("GET", "/emails"), ("GET", "/emails/1"), ("GET", "/search?q=x"),
                         ("GET", "/folders"), ("GET", "/folders/INBOX/messages"),
                         ("GET", "/folders/INBOX/messages/1"), ("POST", "/test"),
                         ("POST", "/test-smtp"), ("POST", "/send")]:
        body = '{"to":"a@example.org","subject":"s","body":"b"}' if path == "/send" else None
        r = srv.request(method, base + path, body=body, headers={"Content-Type": "application/json"})
        assert (r.status, r.json()) == (500, {"error": UNREADABLE}), (path, r.text)
    # The account form's test borrows the stored password only when none is typed in.
    form = {"name": "Work", "imap_host": imap.host, "imap_port": imap.port, "email": USER, "id": acc["id"]}
    assert srv.json("POST", "/server/mail-accounts/test", {**form, "app_password": ""}) == \
        (500, {"error": UNREADABLE})
    assert srv.json("POST", "/server/mail-accounts/test", {**form, "app_password": PASSWORD}) == \
        (200, {"message": "IMAP connection successful", "success": True})

    if case == "value altered":
        headers = {"X-API-Token": token}
    else:
        # The token was sealed with the same key: it is unreadable too, until made anew.
        r = srv.request("GET", "/server/settings/token")
        assert (r.status, r.json()) == (500, {"error": UNREADABLE_TOKEN})
        r = srv.request("GET", "/api/mails?" + PARAMS, headers={"X-API-Token": token})
        env_ = r.json()
        assert (r.status, env_["message"], env_["error"]) == (500, UNREADABLE_TOKEN, "AUTH_ERROR")
        headers = {"X-API-Token": set_public_api(srv)}
    r = srv.request("GET", "/api/mails?" + PARAMS, headers=headers)
    env_ = r.json()
    assert (r.status, env_["success"], env_["message"], env_["error"]) == \
        (500, False, UNREADABLE, "INTERNAL_ERROR"), r.text
    r = srv.request("GET", "/api/mails/folders?" + PARAMS, headers=headers)
    assert (r.status, r.json()["message"]) == (500, UNREADABLE)

    # One warning line for each failed open, naming the account and never the value.
    warning = f"Warning: the stored password of account {acc['id']} cannot be read: "
    err = srv.wait_for_output(lambda t: warning in t, stream="stderr")
    assert PASSWORD not in err and "kvt-sealed:" not in err
    if case != "value altered":
        assert re.search(STAMP + r"Warning: \S*kvt\.key (is missing|holds 31 bytes, not 32|does not open "
                         r"for this user): 2 stored secrets cannot be read", err), err
    # Nothing was deleted or overwritten by reading.
    assert [row for row in stored_values(db) if row[1] != "token"] == \
        [row for row in before if row[1] != "token"]

    # Saving the account with its password heals it.
    status, _ = srv.json("PUT", base, {"name": "Work", "imap_host": imap.host, "imap_port": imap.port,
                                       "email": USER, "app_password": PASSWORD})
    assert status == 200
    status, got = inbox(srv, acc["id"])
    assert status == 200 and got["emails"][0]["subject"] == "Kept across restarts", got
    assert srv.request("GET", "/api/mails?" + PARAMS, headers=headers).status == 200
    if case == "key file of the wrong size":
        # The unusable file is kept beside the new one.
        assert len((db.parent / "kvt.key.unusable").read_bytes()) == 31
    assert_key_file_shape(db)
    assert_nothing_in_clear(db, PASSWORD)


def test_database_of_the_earlier_version_is_sealed_and_lists_mail(start_api_server, imap, tmp_path):  # noqa: F811
    db = tmp_path / "old" / "kvt.db"
    subprocess.run(["/usr/bin/python3", str(MAKE_V1_DB), str(db), "--imap-host", imap.host,
                    "--port", str(imap.port), "--email", USER, "--password", PASSWORD], check=True)
    with db_connect_path(db) as conn:
        conn.execute("UPDATE api_settings SET enabled = 1, auth_token = 'old-plain-token' WHERE id = 1")
    assert PASSWORD.encode() in db.read_bytes()

    srv = start_api_server(env={"KVT_DB_PATH": str(db)})
    assert re.search(STAMP + r"Sealed 2 stored secrets \(mail passwords and the API token\) with the data key\n",
                     srv.stderr()), srv.stderr()
    assert_nothing_in_clear(db, PASSWORD, "old-plain-token")
    status, got = inbox(srv, 1)
    assert status == 200 and got["emails"][0]["subject"] == "Kept across restarts", got
    # The token route answers the token as before; the gate takes it.
    assert srv.request("GET", "/server/settings/token").json() == {"has_token": True, "token": "old-plain-token"}
    assert srv.request("GET", "/api/mails?" + PARAMS, headers={"X-API-Token": "old-plain-token"}).status == 200
    assert_key_file_shape(db)
    srv.stop()
    assert_nothing_in_clear(db, PASSWORD, "old-plain-token")


def test_key_from_the_environment(start_api_server, imap, tmp_path):  # noqa: F811
    db = tmp_path / "data" / "kvt.db"
    srv = start_api_server(env={"KVT_DB_PATH": str(db), "KVT_SECRET_KEY": KEY_HEX}, sub="given")
    acc = create_account(srv, imap)
    assert inbox(srv, acc["id"])[0] == 200
    assert not key_file(db).exists()  # the key is the user's to keep
    srv.stop()
    assert_nothing_in_clear(db, PASSWORD)

    srv = start_api_server(env={"KVT_DB_PATH": str(db), "KVT_SECRET_KEY": KEY_HEX.upper()}, sub="same")
    assert inbox(srv, acc["id"])[0] == 200
    srv.stop()
    srv = start_api_server(env={"KVT_DB_PATH": str(db), "KVT_SECRET_KEY": "00" * 32}, sub="other")
    assert inbox(srv, acc["id"]) == (500, {"error": UNREADABLE})
    assert not key_file(db).exists()


@pytest.mark.parametrize("value, reason", [
    ("", "not 0 characters"),
    (KEY_HEX[:-1], "not 63 characters"),
    (KEY_HEX + "0", "not 65 characters"),
    ("zz" + KEY_HEX[2:], "character 1 is not one"),
])
def test_malformed_secret_key_refuses_to_start(tmp_path, value, reason):
    db = tmp_path / "data" / "kvt.db"
    code, out, err = kvt.run_to_exit(tmp_path, env={"KVT_DB_PATH": str(db), "KVT_SECRET_KEY": value})
    assert code == 1
    want = ("Failed to open stored secrets: KVT_SECRET_KEY: must be 64 hexadecimal digits "
            "(a 256-bit key)" + (", " if reason.startswith("not") else "; ") + reason)
    assert re.fullmatch(STAMP + re.escape(want) + r"\n", err), err
    assert out == ""
    assert not key_file(db).exists()
