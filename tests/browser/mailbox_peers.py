"""Mail peers for the browser journeys through folders: a test CA, Dovecot with Sent, Drafts,
Trash (special-use) and nested Work folders, and the SMTP peer. The INBOX holds a message with
attachments, an HTML message with a remote and an inline image, a message to several people and
one to delete; Work/Projects holds one message. Prints where everything is as one JSON line and
runs until SIGTERM or SIGINT.

    /usr/bin/python3 tests/browser/mailbox_peers.py --dir D --remote-base http://127.0.0.1:PORT
"""

import argparse
import base64
import datetime as dt
import email.utils
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from peers.ca import make_ca  # noqa: E402
from peers.dovecot import Dovecot  # noqa: E402
from peers.run_peers import serve  # noqa: E402
from peers.smtp_peer import SMTPPeer  # noqa: E402

USER = "reader@example.com"
PASSWORD = "peer-secret-1"
# A name with a quote and letters beyond ASCII, sent as modified UTF-7 on the wire.
ODD_FOLDER = 'Ärger "Q1"'
FOLDERS = {"Sent": "\\Sent", "Drafts": "\\Drafts", "Trash": "\\Trash", "Work": None, "Work/Projects": None, ODD_FOLDER: None}

# A 1x1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
CSV = b"region,total\r\nnorth,12\r\nsouth,30\r\n"

SUBJECTS = {
    "people": "Team plans",
    "attachments": "Quarterly report",
    "pictures": "Newsletter with pictures",
    "delete": "Please delete me",
    "project": "Project kickoff",
    "odd": "Filed under an odd name",
}


def message(subject, date, body, to=USER, cc=None, sender="Alice Example <alice@example.com>"):
    head = [
        f"From: {sender}",
        f"To: {to}",
        *([f"Cc: {cc}"] if cc else []),
        f"Subject: {subject}",
        f"Date: {email.utils.format_datetime(date)}",
        f"Message-ID: <{abs(hash((subject, date.timestamp())))}@example.com>",
        "MIME-Version: 1.0",
    ]
    return ("\r\n".join(head) + "\r\n" + body).encode("utf-8")


def plain(text):
    return "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text.replace("\n", "\r\n") + "\r\n"


def b64(data):
    text = base64.b64encode(data).decode("ascii")
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def with_attachments():
    b = "kvt-mixed-1"
    return (
        f"Content-Type: multipart/mixed; boundary=\"{b}\"\r\n\r\n"
        f"--{b}\r\n" + plain("The report is attached, with a photo.") +
        f"--{b}\r\nContent-Type: text/csv; name=\"report.csv\"\r\n"
        "Content-Disposition: attachment; filename=\"report.csv\"\r\n"
        f"Content-Transfer-Encoding: base64\r\n\r\n{b64(CSV)}\r\n"
        f"--{b}\r\nContent-Type: image/png; name=\"photo.png\"\r\n"
        "Content-Disposition: attachment; filename=\"photo.png\"\r\n"
        f"Content-Transfer-Encoding: base64\r\n\r\n{b64(PNG)}\r\n"
        f"--{b}--\r\n"
    )


def with_pictures(remote_base):
    b = "kvt-related-1"
    markup = (
        "<html><body><h1>Pictures inside</h1>"
        f"<p><img id=\"remote\" src=\"{remote_base}/tracker.png\" alt=\"remote picture\" width=\"10\" height=\"10\"></p>"
        "<p><img id=\"logo\" src=\"cid:logo@kvt.test\" alt=\"inline logo\" width=\"10\" height=\"10\"></p>"
        "</body></html>"
    )
    return (
        f"Content-Type: multipart/related; boundary=\"{b}\"\r\n\r\n"
        f"--{b}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{markup}\r\n"
        f"--{b}\r\nContent-Type: image/png\r\nContent-ID: <logo@kvt.test>\r\n"
        "Content-Disposition: inline; filename=\"logo.png\"\r\n"
        f"Content-Transfer-Encoding: base64\r\n\r\n{b64(PNG)}\r\n"
        f"--{b}--\r\n"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--remote-base", required=True, help="where the remote image of the HTML message is")
    args = parser.parse_args()

    base = pathlib.Path(args.dir).resolve()
    base.mkdir(parents=True, exist_ok=True)
    ca = make_ca(base / "ca")
    imap = Dovecot(base / "imap", ca, users={USER: PASSWORD}, folders=FOLDERS)
    smtp = SMTPPeer(base / "smtp", ca, users={USER: PASSWORD})
    today = dt.datetime.now().astimezone().replace(hour=9, minute=0, second=0, microsecond=0)
    old = dt.datetime(2025, 1, 5, 15, 7, 0, tzinfo=dt.timezone.utc)
    inbox = [
        message(SUBJECTS["people"], old, plain("Shall we meet on Friday?\nAlice"),
                to=f"Reader <{USER}>, Bob <bob@example.com>", cc="Carol <carol@example.com>"),
        message(SUBJECTS["attachments"], today, with_attachments()),
        message(SUBJECTS["pictures"], today + dt.timedelta(minutes=1), with_pictures(args.remote_base),
                sender="News <news@example.org>"),
        message(SUBJECTS["delete"], today + dt.timedelta(minutes=2), plain("Nothing to keep here.")),
    ]

    def fill():
        for raw in inbox:
            imap.add_message(USER, raw)
        imap.add_message(USER, message(SUBJECTS["project"], today, plain("Kickoff on Monday.")), folder="Work/Projects")
        imap.add_message(USER, message(SUBJECTS["odd"], today, plain("Found it.")), folder=ODD_FOLDER, seen=True)

    serve(ca, imap, smtp, USER, PASSWORD, fill,
          {"subjects": SUBJECTS, "csv": CSV.decode("ascii"), "odd_folder": ODD_FOLDER})


if __name__ == "__main__":
    main()
