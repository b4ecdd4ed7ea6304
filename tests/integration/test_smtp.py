"""SMTPService against a real SMTP server (aiosmtpd), driven through the smtp-probe tool."""

import base64
import email
import email.policy
import os
import pathlib
import socket
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import kvt  # noqa: E402
from peers.ca import make_ca  # noqa: E402
from peers.smtp_peer import SMTPPeer  # noqa: E402

USER = "sender@example.test"
PASSWORD = "app pass\u00e9word"
# Port 465 means implicit TLS, so those peers need an address of their own.
IMPLICIT_HOST = "127.0.0.12"


def probe_path():
    tools = os.environ.get("KVT_TOOLS_DIR")
    if not tools:
        pytest.fail("KVT_TOOLS_DIR must name the directory holding smtp-probe")
    return str(kvt.tool_path("smtp-probe"))


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return make_ca(tmp_path_factory.mktemp("smtp-ca"))


@pytest.fixture
def start_peer(ca, tmp_path):
    peers = []

    def start(**kwargs):
        kwargs.setdefault("users", {USER: PASSWORD})
        if kwargs.get("implicit_tls"):
            kwargs.setdefault("host", IMPLICIT_HOST)
        peer = SMTPPeer(tmp_path / f"smtp{len(peers)}", ca, **kwargs)
        peers.append(peer)
        return peer.start()

    yield start
    for p in peers:
        p.stop()


@pytest.fixture
def probe(ca):
    def run(*args, host=None, port=None, user=USER, password=PASSWORD, peer=None):
        verb, rest = args[0], list(args[1:])
        host = host or peer.host
        port = port or peer.port
        proc = kvt.run_tool([probe_path(), verb, host, port, user, password, *rest], env=ca.env(),
                            timeout=60)
        out = proc.stdout.decode("utf-8", "replace")
        assert out.endswith("\n"), (out, proc.stderr)
        assert proc.returncode == (0 if out == "OK\n" else 1), (out, proc.stderr)
        return out[:-1]

    return run


def send(probe, peer, to="rcpt@example.test", subject="Hello", body="Hi there", *extra, **kw):
    return probe("send", to, subject, body, *extra, peer=peer, **kw)


def header_fields(raw):
    head = raw.split(b"\r\n\r\n", 1)[0].decode()
    return [line.split(":", 1)[0] for line in head.split("\r\n") if not line.startswith(" ")]


def plain_auth_line(user, password):
    return "AUTH PLAIN " + base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()


def test_send_over_starttls(start_peer, probe):
    peer = start_peer()
    body = "line one\n.starts with a dot\nmiddle\r\n..two dots\nlast"
    assert send(probe, peer, "a@x, b@x ,, c@x", "Hello", body) == "OK"

    s = peer.last_session()
    assert s.verbs() == ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "RCPT",
                         "DATA", "QUIT"]
    assert s.clear_commands() == ["EHLO localhost", "STARTTLS"]
    assert s.lines()[2] == "EHLO localhost"
    assert s.lines()[3] == plain_auth_line(USER, PASSWORD)
    assert s.lines()[4] == f"MAIL FROM:<{USER}> BODY=8BITMIME SMTPUTF8"
    assert s.lines()[5:8] == ["RCPT TO:<a@x>", "RCPT TO:<b@x>", "RCPT TO:<c@x>"]
    assert s.auth_login == USER and s.quit

    [m] = s.messages
    assert m.accepted and m.rcpt_tos == ["a@x", "b@x", "c@x"]
    head, wire_body = m.raw.split(b"\r\n\r\n", 1)
    assert head.split(b"\r\n")[:5] == [
        f"From: {USER}".encode(), b"To: a@x, b@x ,, c@x", b"Subject: Hello", b"MIME-Version: 1.0",
        b'Content-Type: text/plain; charset="UTF-8"']
    assert header_fields(m.raw) == ["From", "To", "Subject", "MIME-Version", "Content-Type",
                                    "Date", "Message-ID"]
    # CRLF line ends, leading dots doubled, a final line end added before the closing dot.
    assert wire_body == b"line one\r\n..starts with a dot\r\nmiddle\r\n...two dots\r\nlast\r\n.\r\n"
    msg = email.message_from_bytes(m.content, policy=email.policy.default)
    assert msg["Message-ID"].endswith("@example.test>")
    assert msg["Date"].datetime is not None


def test_send_over_implicit_tls_on_465(start_peer, probe):
    peer = start_peer(implicit_tls=True, port=465)
    assert send(probe, peer) == "OK"
    s = peer.last_session()
    assert s.verbs() == ["EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"]
    assert s.clear_commands() == []
    assert s.messages[0].rcpt_tos == ["rcpt@example.test"]


def test_mail_from_parameters_follow_the_advertised_extensions(start_peer, probe):
    peer = start_peer(smtputf8=False)
    assert send(probe, peer) == "OK"
    assert peer.last_session().lines()[4] == f"MAIL FROM:<{USER}> BODY=8BITMIME"


@pytest.mark.parametrize("html, content_type", [
    (True, b'Content-Type: text/html; charset="UTF-8"'),
    (False, b'Content-Type: text/plain; charset="UTF-8"'),
])
def test_content_type_follows_html(start_peer, probe, html, content_type):
    peer = start_peer()
    extra = ["--html"] if html else []
    assert send(probe, peer, "a@x", "s", "<p>Hi</p>", *extra) == "OK"
    head = peer.last_session().messages[0].raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    assert head[4] == content_type


def test_line_breaks_in_subject_and_to_become_blanks(start_peer, probe):
    peer = start_peer()
    assert send(probe, peer, "a@x,\r\nb@x", "Hi\r\nBcc: evil@x", "body") == "OK"
    m = peer.last_session().messages[0]
    head = m.raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    assert head[1] == b"To: a@x,  b@x"
    assert head[2] == b"Subject: Hi  Bcc: evil@x"
    assert header_fields(m.raw) == ["From", "To", "Subject", "MIME-Version", "Content-Type",
                                    "Date", "Message-ID"]
    assert m.rcpt_tos == ["a@x", "b@x"]


def test_non_ascii_subject_and_body_arrive_decodable(start_peer, probe):
    peer = start_peer()
    subject = "Grüße aus Köln – ein Betreff, der länger ist als eine Zeile es erlaubt 😀"
    body = "Schöne Grüße\n.und ein Punkt\n" + "x" * 1200 + "\nEnde "
    assert send(probe, peer, "a@x", subject, body) == "OK"
    m = peer.last_session().messages[0]
    assert all(b < 0x80 for b in m.raw)
    assert all(len(line) <= 78 for line in m.raw.split(b"\r\n"))
    msg = email.message_from_bytes(m.content, policy=email.policy.default)
    assert msg["Subject"] == subject
    assert msg["Content-Transfer-Encoding"] == "quoted-printable"
    assert msg.get_content().replace("\r\n", "\n") == body + "\n"


@pytest.mark.parametrize("implicit_tls", [False, True])
def test_test_connection_authenticates_and_sends_no_quit(start_peer, probe, implicit_tls):
    peer = start_peer(implicit_tls=implicit_tls, port=465 if implicit_tls else None)
    assert probe("test", peer=peer) == "OK"
    s = peer.last_session()
    assert s.verbs() == (["EHLO", "AUTH"] if implicit_tls else ["EHLO", "STARTTLS", "EHLO", "AUTH"])
    assert s.auth_login == USER
    assert not s.quit and s.messages == []


def test_ehlo_refused_falls_back_to_helo(start_peer, probe):
    peer = start_peer(refuse_ehlo=True)
    assert send(probe, peer) == "OK"
    s = peer.last_session()
    assert s.clear_commands() == ["EHLO localhost", "HELO localhost", "STARTTLS"]
    assert s.verbs()[3:] == ["EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"]


# (peer options, probe arguments, expected text, commands the server saw; None where the
# connection never got as far as SMTP)
FAILURES = {
    "wrong password": (
        {}, dict(password="wrong"),
        "authentication failed: 535 5.7.8 Authentication credentials invalid",
        ["EHLO", "STARTTLS", "EHLO", "AUTH"]),
    "second recipient refused": (
        {"refuse_rcpt": "b@x"}, dict(to="a@x, b@x"),
        "failed to set recipient b@x: 550 5.1.1 <b@x>: Recipient address rejected: User unknown",
        ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT"]),
    "recipient with a line break": (
        {}, dict(to="a@x\r\nRSET, b@x"),
        "failed to set recipient a@x\r\nRSET: address must not contain CR or LF",
        ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL"]),
    "to only commas, DATA refused": (
        {}, dict(to=" , ,, "),
        "failed to get data writer: 503 Error: need RCPT command",
        ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "DATA"]),
    "DATA refused": (
        {"refuse_data": True}, {},
        "failed to get data writer: 554 5.5.1 Error: no valid recipients",
        ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA"]),
    "message refused after the dot": (
        {"refuse_message": True}, {},
        "failed to close writer: 554 5.6.0 Message rejected: content refused",
        ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA"]),
    "no STARTTLS on offer": (
        {"starttls": False}, {},
        "failed to start TLS: 454 TLS not available",
        ["EHLO", "STARTTLS"]),
    "wrong certificate name with STARTTLS": (
        {"wrong_cert": True}, dict(host="localhost"),
        "failed to start TLS: certificate verify failed (hostname mismatch)",
        ["EHLO", "STARTTLS"]),
    "wrong certificate address on 465": (
        {"wrong_cert": True, "implicit_tls": True, "port": 465}, {},
        "failed to connect: certificate verify failed (IP address mismatch)",
        None),
    "greeting refused": (
        {"greeting": "554 5.3.2 Service not available"}, {},
        "failed to connect: 554 5.3.2 Service not available",
        []),
    "greeting refused on 465": (
        {"greeting": "554 5.3.2 Service not available", "implicit_tls": True, "port": 465}, {},
        "failed to create client: 554 5.3.2 Service not available",
        []),
    "silent after the greeting": (
        {"silent": True}, dict(extra=["--reply-ms", "300"]),
        "failed to start TLS: timeout",
        ["EHLO"]),
    "silent after the greeting on 465": (
        {"silent": True, "implicit_tls": True, "port": 465}, dict(extra=["--reply-ms", "300"]),
        "authentication failed: timeout",
        ["EHLO"]),
    "no greeting": (
        {"silent": "no_greeting"}, dict(extra=["--reply-ms", "300"]),
        "failed to connect: timeout",
        []),
    "no TLS handshake on 465": (
        {"silent": "no_greeting", "implicit_tls": True, "port": 465},
        dict(extra=["--connect-ms", "300"]),
        "failed to connect: timeout",
        None),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_send_failures(ca, start_peer, probe, name):
    options, call, want, verbs = FAILURES[name]
    options = dict(options)
    if options.pop("wrong_cert", False):
        options["cert"] = (ca.wrong_cert, ca.wrong_key)
    peer = start_peer(**options)
    call = dict(call)
    to = call.pop("to", "a@x")
    extra = call.pop("extra", [])
    assert send(probe, peer, to, "Subject", "Body", *extra, **call) == want
    sessions = peer.sessions()
    if verbs is not None:
        assert [s.verbs() for s in sessions] == [verbs]
    assert not any(s.quit for s in sessions)
    assert not any(m.accepted for s in sessions for m in s.messages)


def test_a_refused_quit_is_the_result_without_prefix(start_peer, probe):
    peer = start_peer(quit_reply="500 5.5.1 QUIT not today")
    assert send(probe, peer) == "500 5.5.1 QUIT not today"
    s = peer.last_session()
    assert s.verbs() == ["EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"]
    assert s.messages[0].accepted


def test_connection_refused(probe):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    assert send(probe, None, host="127.0.0.1", port=port) == "failed to connect: Connection refused"


def test_untrusted_certificate_is_refused(start_peer, probe, tmp_path):
    other = make_ca(tmp_path / "other-ca")
    peer = start_peer(cert=(other.server_cert, other.server_key))
    out = send(probe, peer)
    assert out.startswith("failed to start TLS: certificate verify failed (")
    assert peer.last_session().verbs() == ["EHLO", "STARTTLS"]
