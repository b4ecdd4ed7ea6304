"""An SMTP server for the tests, on aiosmtpd; started by peers.smtp_peer.SMTPPeer.

    /usr/bin/python3 smtp_server_main.py CONFIG.json

Prints "READY <port>" once it listens. Every session is appended to the config's
"sessions_file" as JSON lines: {"event": "open", "id": n} when a client connects and
{"event": "close", "session": {...}} when it goes, so the fixture can tell whether all sessions
have ended.
"""

import asyncio
import base64
import json
import signal
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

HOSTNAME = "smtp.test"


class Recorder:
    def __init__(self, path):
        self.path = path
        self.next_id = 1

    def new_id(self):
        n = self.next_id
        self.next_id += 1
        self.write({"event": "open", "id": n})
        return n

    def write(self, obj):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj) + "\n")
            f.flush()


def new_session(recorder, implicit_tls):
    return {"id": recorder.new_id(), "implicit_tls": implicit_tls, "commands": [],
            "auth_login": None, "messages": [], "quit": False}


def record_line(session, line, tls):
    text = line.decode("utf-8", "surrogateescape").rstrip("\r\n")
    session["commands"].append({"line": text, "tls": tls})
    if text.upper() == "QUIT":
        session["quit"] = True


class Handler:
    def __init__(self, cfg):
        self.cfg = cfg

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.cfg["refuse_rcpt"]:
            return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 2.1.5 OK"

    async def handle_QUIT(self, server, session, envelope):
        return self.cfg.get("quit_reply") or "221 Bye"

    async def handle_DATA(self, server, session, envelope):
        server.last_content = envelope.original_content
        if self.cfg["refuse_message"]:
            return "554 5.6.0 Message rejected: content refused"
        return "250 2.0.0 OK: queued"


class RecordingSMTP(SMTP):
    def __init__(self, cfg, recorder, **kwargs):
        self.cfg = cfg
        self.recorder = recorder
        self.rec = None
        self.capture = None
        self.last_content = None
        self.rec_mail_options = []
        super().__init__(Handler(cfg), **kwargs)

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        self.rec = new_session(self.recorder, self.cfg["implicit_tls"])
        original_readuntil = reader.readuntil
        original_readline = reader.readline

        # Command lines are read up to LF; DATA lines (and nothing else) up to CRLF.
        async def readuntil(separator=b"\n"):
            line = await original_readuntil(separator)
            if separator == b"\r\n" and self.capture is not None:
                self.capture += line
            else:
                record_line(self.rec, line, self.tls_active())
            return line

        async def readline():
            line = await original_readline()
            record_line(self.rec, line, self.tls_active())
            return line

        reader.readuntil = readuntil
        reader.readline = readline

    def tls_active(self):
        return self.cfg["implicit_tls"] or self._tls_protocol is not None

    def connection_lost(self, error):
        super().connection_lost(error)
        if self.rec is not None:
            self.recorder.write({"event": "close", "session": self.rec})
            self.rec = None

    async def smtp_DATA(self, arg):
        if self.cfg["refuse_data"]:
            await self.push("554 5.5.1 Error: no valid recipients")
            return
        mail_from = self.envelope.mail_from
        rcpt_tos = list(self.envelope.rcpt_tos)
        self.capture = bytearray()
        self.last_content = None
        try:
            await super().smtp_DATA(arg)
        finally:
            raw, self.capture = self.capture, None
            if raw and self.rec is not None:
                self.rec["messages"].append({
                    "mail_from": mail_from,
                    "mail_options": self.rec_mail_options,
                    "rcpt_tos": rcpt_tos,
                    "raw": base64.b64encode(bytes(raw)).decode(),
                    "content": base64.b64encode(self.last_content or b"").decode(),
                    "accepted": not self.cfg["refuse_message"] and self.last_content is not None,
                })

    async def smtp_EHLO(self, hostname):
        if self.cfg["refuse_ehlo"] and not self.tls_active():
            await self.push("502 5.5.2 Error: command not recognized")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_MAIL(self, arg):
        self.rec_mail_options = []
        await super().smtp_MAIL(arg)
        self.rec_mail_options = list(self.envelope.mail_options)


class SilentProtocol(asyncio.Protocol):
    """Accepts the connection, optionally greets, then never answers."""

    def __init__(self, cfg, recorder):
        self.cfg = cfg
        self.recorder = recorder
        self.rec = None
        self.buf = b""

    def connection_made(self, transport):
        self.rec = new_session(self.recorder, self.cfg["implicit_tls"])
        if self.cfg["silent"] == "after_greeting":
            greeting = self.cfg["greeting"] or f"220 {HOSTNAME} ESMTP"
            transport.write(greeting.encode() + b"\r\n")

    def data_received(self, data):
        self.buf += data
        while b"\n" in self.buf:
            line, self.buf = self.buf.split(b"\n", 1)
            record_line(self.rec, line + b"\n", self.cfg["implicit_tls"])

    def connection_lost(self, exc):
        self.recorder.write({"event": "close", "session": self.rec})


def make_authenticator(users):
    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
            if users.get(login) == password and password != "":
                server.rec["auth_login"] = login
                return AuthResult(success=True)
        return AuthResult(success=False, handled=False)

    return authenticator


async def main(cfg):
    recorder = Recorder(cfg["sessions_file"])
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cfg["cert"], cfg["key"])
    loop = asyncio.get_running_loop()
    family = socket.AF_INET6 if ":" in cfg["host"] else socket.AF_INET

    if cfg["silent"]:
        # A silent peer speaks no TLS either: with "no_greeting" a TLS client waits in its handshake.
        tls_for_socket = tls if cfg["implicit_tls"] and cfg["silent"] == "after_greeting" else None

        def factory():
            return SilentProtocol(cfg, recorder)
    else:
        tls_for_socket = tls if cfg["implicit_tls"] else None
        smtp_kwargs = dict(
            hostname=HOSTNAME,
            enable_SMTPUTF8=cfg["smtputf8"],
            tls_context=tls if (cfg["starttls"] and not cfg["implicit_tls"]) else None,
            # Over implicit TLS the connection is already encrypted.
            auth_require_tls=not cfg["implicit_tls"],
            authenticator=make_authenticator(cfg["users"]),
            auth_exclude_mechanism=["LOGIN"],
            timeout=60,
        )

        def factory():
            return RecordingSMTP(cfg, recorder, loop=loop, **smtp_kwargs)

    server = await loop.create_server(factory, host=cfg["host"], port=cfg["port"], family=family,
                                      ssl=tls_for_socket, reuse_address=True)
    port = server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    asyncio.run(main(config))
