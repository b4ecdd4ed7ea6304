"""Fixtures shared by the wait and event stream tests (test_wait*.py); this module holds no tests.

    proxy = CountingProxy(imap.host, imap.port)   # counts connections on their way to Dovecot
                                                  # (the `proxy` fixture: one before `imap`)
    proxy.drop_all()                              # cuts every connection open now
    waits = Background(srv.json, "GET", url)      # a request on a thread; .result() waits for it
    events = EventStream(srv, acc["id"], "Live")  # GET /server/events, read event by event
"""

import http.client
import json
import select
import socket
import threading
import time

import pytest

from test_mailbox_fixtures import imap_client


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def append(imap, ca, folder, raw, flags=None):
    """Appends one message over IMAP, as another mail client would; returns its UID."""
    client = imap_client(imap, ca)
    try:
        typ, data = client.append(folder, flags, None, raw)
        assert typ == "OK", data
        # Dovecot answers APPEND with [APPENDUID validity uid].
        return int(data[0].decode().split("APPENDUID ")[1].split("]")[0].split()[1])
    finally:
        client.logout()


def mark_read(imap, ca, folder, uid):
    client = imap_client(imap, ca)
    try:
        assert client.select(folder)[0] == "OK"
        assert client.uid("STORE", str(uid), "+FLAGS", "(\\Seen)")[0] == "OK"
    finally:
        client.logout()


class CountingProxy:
    """Forwards TCP connections to a server as they are (TLS included): counts the connections
    made and the ones open, can cut them all, and can hold new ones (accepted, not yet
    forwarded) until released."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.host, self.port = self.sock.getsockname()
        self.lock = threading.Lock()
        self.accepted = 0
        self.pairs = set()
        self.forwarding = threading.Event()
        self.forwarding.set()
        threading.Thread(target=self._accept, daemon=True).start()

    def hold(self):
        self.forwarding.clear()

    def release(self):
        self.forwarding.set()

    @property
    def open(self):
        with self.lock:
            return len(self.pairs)

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._forward, args=(client,), daemon=True).start()

    def _forward(self, client):
        self.forwarding.wait()
        try:
            upstream = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        pair = (client, upstream)
        with self.lock:
            self.pairs.add(pair)
        self._pump(pair)

    def _pump(self, pair):
        a, b = pair
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            pass
        finally:
            with self.lock:
                self.pairs.discard(pair)
            for s in pair:
                s.close()

    def drop_all(self):
        with self.lock:
            pairs = list(self.pairs)
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.sock.close()
        self.drop_all()


@pytest.fixture
def proxy(imap):
    """A CountingProxy in front of the test module's Dovecot (its `imap` fixture)."""
    p = CountingProxy(imap.host, imap.port)
    yield p
    p.close()


class Background:
    """Runs call(*args) on a thread; result() waits for its return value (or raises its error)."""

    def __init__(self, call, *args, **kw):
        self._out = {}
        self._thread = threading.Thread(target=self._run, args=(call, args, kw), daemon=True)
        self._thread.start()

    def _run(self, call, args, kw):
        try:
            self._out["value"] = call(*args, **kw)
        except BaseException as e:  # noqa: BLE001
            self._out["error"] = e

    def done(self):
        return not self._thread.is_alive()

    def result(self, timeout=120):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the call did not return"
        if "error" in self._out:
            raise self._out["error"]
        return self._out["value"]


class EventStream:
    """GET /server/events for one folder, read one event at a time."""

    def __init__(self, srv, account_id, folder):
        self.conn = http.client.HTTPConnection(srv.host, srv.port, timeout=60)
        self.conn.request("GET", f"/server/events?account_id={account_id}&folder={folder}",
                          headers={"Host": srv.address, "Accept": "text/event-stream",
                                   **srv.session_headers()})
        self.response = self.conn.getresponse()

    def next(self):
        """The next event as (name, data); a comment as ("comment", text); None at the end."""
        lines = []
        while True:
            line = self.response.readline()
            if not line:
                return None
            line = line.decode().rstrip("\r\n")
            if line == "" and lines:
                break
            if line:
                lines.append(line)
        if lines[0].startswith(":"):
            return "comment", lines[0][1:].strip()
        fields = dict(line.split(": ", 1) for line in lines)
        return fields["event"], json.loads(fields["data"])

    def until(self, name):
        while True:
            event = self.next()
            assert event is not None, f"the stream ended before a {name!r} event"
            if event[0] == name:
                return event[1]

    def close(self):
        self.conn.close()

