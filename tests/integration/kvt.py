"""Test harness: runs the real kvt-server as a process and talks HTTP to it.

Typical use (the fixtures in conftest.py wrap these):

    srv = start_server(tmp_path)                       # free port on 127.0.0.1, fresh database
    r = srv.request("GET", "/api/status")              # Response: status, headers, body
    status, body = srv.json("POST", "/server/mail-accounts", {"name": "x", ...})
    data = srv.raw(b"GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n")   # bytes on the wire
    srv.stdout(), srv.stderr()                         # everything the process wrote so far
    srv.stop()                                         # in sanitizer builds, after a leak check

start_server(tmp_path, env=None, config=None, ...):
  - runs os.environ["KVT_SERVER_BIN"] in a working directory of its own (tmp_path / "run"),
    through the command in KVT_SERVER_WRAPPER when set (e.g. "wine" for the Windows build),
    with KVT_NO_BROWSER=1 and no other KVT_ variable inherited;
  - sets KVT_HOST, KVT_PORT and KVT_DB_PATH (the database under tmp_path) unless `env` names
    them; a value of None in `env` removes the variable, so that the file or the default applies;
  - writes `config` (a dict, or a str written as is) to config.json in the working directory;
  - waits until the port accepts connections (or the process ends: ServerExited, with its output).

run_to_exit(tmp_path, env=None, config=None) runs the program when it is expected to end by
itself (fatal start-up failures) and returns (exit status, stdout, stderr).

Requests default to Host "<host>:<port>", which the console API's local-origin guard accepts.
The console API answers only a browser that opened the link printed at start: the first request
to a /server path logs in as the user would (srv.login(): GET the printed "Console: <url>/?key="
link, keep the session cookie), and every /server request then carries the cookie. Pass
session=False for a request without it, or a Cookie header of your own.

KVT_SANITIZER (set by ctest in a KVT_SANITIZE build: "address,undefined" or "thread") says that
the program runs under sanitizers: with LeakSanitizer present, stop() asks the server for a leak
check first (POST /__leak-check, compiled into sanitizer builds alone), and it raises
SanitizerFinding when the server reports a leak or its standard error holds a sanitizer report.
"""

import http.client
import json as jsonlib
import os
import pathlib
import shlex
import socket
import subprocess
import sys
import re
import time
import urllib.parse
from dataclasses import dataclass, field

import pytest

DEFAULT_HOST = "127.0.0.1"
SANITIZER = os.environ.get("KVT_SANITIZER", "")
# ThreadSanitizer builds carry no LeakSanitizer.
LEAK_CHECK = "address" in SANITIZER
# The program runs through this command when set: "wine" runs the Windows build.
WRAPPER = shlex.split(os.environ.get("KVT_SERVER_WRAPPER", ""))
# Wine starts a program far more slowly than Linux does.
START_TIMEOUT = 60.0 if WRAPPER else 15.0


# The second start line: the console's link, the one way in to the console API.
CONSOLE_LINK = re.compile(r"Console: (http://\S+)")
CONSOLE_OPEN_WARNING = "the console is open to every local user"


class ServerExited(RuntimeError):
    """The server process ended while it was expected to serve."""


class SanitizerFinding(AssertionError):
    """A sanitizer reported a fault in the server, or LeakSanitizer found memory that the running
    server can no longer reach."""


# The first line of every sanitizer report.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


def skip_memory_figures():
    """Memory measured under sanitizers is the sanitizer's (shadow memory, quarantine, its own
    allocator), not the program's."""
    if SANITIZER:
        pytest.skip("memory figures are not meaningful under sanitizers")


def server_binary():
    path = os.environ.get("KVT_SERVER_BIN")
    if not path:
        raise RuntimeError("KVT_SERVER_BIN must name the kvt-server executable")
    return path


def server_command():
    return WRAPPER + [server_binary()]


def target_os():
    """The system the program under test was built for, as the status endpoint names it."""
    return "windows" if server_binary().lower().endswith(".exe") else "linux"


def tool_path(name):
    """One of the build's test tools in KVT_TOOLS_DIR; the Windows build's end in ".exe"."""
    return pathlib.Path(os.environ.get("KVT_TOOLS_DIR", "")) / (name + (".exe" if WRAPPER else ""))


def run_tool(args, **kw):
    """Runs one of the test tools to its end (through the wrapper when set), like
    subprocess.run with captured output. A run that Wine ended before the tool ran a line
    (exit 1 and no output at all: the tools always say why they fail) is tried once more."""
    attempts = 2 if WRAPPER else 1
    for attempt in range(1, attempts + 1):
        proc = subprocess.run([*WRAPPER, *map(str, args)], capture_output=True, **kw)
        silent = proc.returncode == 1 and not proc.stdout and not proc.stderr
        if not (silent and attempt < attempts):
            return proc
        print(f"{args[0]} ended silently at start; running it again", file=sys.stderr)


def free_port(host=DEFAULT_HOST):
    """A TCP port that nothing listens on at the moment (another process may still take it)."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@dataclass
class Response:
    status: int
    reason: str
    headers: list  # [(name, value)] in wire order
    body: bytes

    def header(self, name, default=None):
        """First value of a header, names compared without regard to case."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return jsonlib.loads(self.body)


def _prepare_env(tmp_path, env, host, port):
    run_env = {k: v for k, v in os.environ.items() if not k.startswith("KVT_")}
    run_env["KVT_NO_BROWSER"] = "1"
    run_env["KVT_HOST"] = host
    run_env["KVT_PORT"] = str(port)
    run_env["KVT_DB_PATH"] = str(pathlib.Path(tmp_path) / "data" / "kvt.db")
    for k, v in (env or {}).items():
        if v is None:
            run_env.pop(k, None)
        else:
            run_env[k] = v
    return run_env


def _prepare_cwd(tmp_path, config):
    cwd = pathlib.Path(tmp_path) / "run"
    cwd.mkdir(parents=True, exist_ok=True)
    if config is not None:
        text = config if isinstance(config, str) else jsonlib.dumps(config)
        (cwd / "config.json").write_text(text)
    return cwd


@dataclass
class Server:
    host: str
    port: int
    cwd: pathlib.Path
    db_path: str
    proc: subprocess.Popen
    stdout_path: pathlib.Path
    stderr_path: pathlib.Path
    _files: list = field(default_factory=list)
    session_cookie: str = None  # "name=value" of the console session, once logged in

    @property
    def address(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    @property
    def base_url(self):
        return f"http://{self.address}"

    # Output -------------------------------------------------------------------------------

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_for_output(self, predicate, stream="stdout", timeout=30.0):
        """Waits until predicate(text of the stream) is true; returns the text."""
        read = self.stdout if stream == "stdout" else self.stderr
        deadline = time.monotonic() + timeout
        while True:
            text = read()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError(f"{stream} never matched; it holds:\n{text}")
            time.sleep(0.02)

    # Console session --------------------------------------------------------------------------

    def console_link(self, timeout=START_TIMEOUT):
        """The link printed at start, or None when the console is open to every local user."""
        text = self.wait_for_output(lambda t: CONSOLE_LINK.search(t) or CONSOLE_OPEN_WARNING in t,
                                    stream="stderr", timeout=timeout)
        m = CONSOLE_LINK.search(text)
        return m.group(1) if m else None

    def login(self):
        """Opens the printed link as the user's browser would; returns the session cookie as
        "name=value" (None when the console needs no link)."""
        link = self.console_link()
        if link is None:
            return None
        parts = urllib.parse.urlsplit(link)
        r = self.request("GET", f"{parts.path}?{parts.query}", session=False)
        assert r.status == 303, f"the console link answered {r.status}: {r.body!r}"
        self.session_cookie = r.header("Set-Cookie").split(";")[0]
        return self.session_cookie

    def session_headers(self):
        """The Cookie header of the console session, logging in first if need be."""
        if self.session_cookie is None:
            self.login()
        return {"Cookie": self.session_cookie} if self.session_cookie else {}

    # HTTP -----------------------------------------------------------------------------------

    def connection(self, timeout=30):
        """A keep-alive http.client connection to the server."""
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, target, body=None, headers=None, timeout=30, conn=None, session=True):
        """One request; `headers` may be a dict or a list of pairs, and a Host entry replaces
        the default one. A /server request carries the console session unless session=False or
        headers hold a Cookie. The response is read whole."""
        pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if session and target.startswith("/server") and not any(k.lower() == "cookie" for k, _ in pairs):
            pairs += list(self.session_headers().items())
        if isinstance(body, str):
            body = body.encode()
        own = conn is None
        c = conn or self.connection(timeout)
        try:
            c.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            if not any(k.lower() == "host" for k, _ in pairs):
                c.putheader("Host", self.address)
            for k, v in pairs:
                c.putheader(k, v)
            if body is not None and not any(k.lower() == "content-length" for k, _ in pairs):
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
            r = c.getresponse()
            data = r.read()
            return Response(r.status, r.reason, r.getheaders(), data)
        finally:
            if own:
                c.close()

    def json(self, method, target, payload=None, headers=None, timeout=60, session=True):
        """A JSON request: payload (any JSON value, or raw str/bytes) as the body. Returns
        (status, decoded body or None when the body is empty)."""
        pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        body = None
        if payload is not None:
            body = payload if isinstance(payload, (str, bytes)) else jsonlib.dumps(payload)
            if not any(k.lower() == "content-type" for k, _ in pairs):
                pairs.append(("Content-Type", "application/json"))
        r = self.request(method, target, body=body, headers=pairs, timeout=timeout, session=session)
        return r.status, (r.json() if r.body else None)

    def raw(self, data, timeout=5.0, shutdown=False):
        """Sends bytes as they are and returns what the server sends back until it closes the
        connection or stays quiet for `timeout` seconds."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as s:
            s.sendall(data)
            if shutdown:
                s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                try:
                    chunk = s.recv(65536)
                except (socket.timeout, ConnectionResetError):
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    # Life -----------------------------------------------------------------------------------

    def alive(self):
        return self.proc.poll() is None

    def stop(self, leak_check=True):
        finding = None  # what a sanitizer found
        if leak_check and LEAK_CHECK and self.proc.poll() is None:
            finding = self._leak_check()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for f in self._files:
            f.close()
        if SANITIZER and not finding:
            stderr = self.stderr()
            finding = next((f"sanitizer report: {r}" for r in SANITIZER_REPORTS if r in stderr), None)
        if finding:
            raise SanitizerFinding(f"kvt-server on {self.address}: {finding}\nstderr:\n{self.stderr()}")

    def _leak_check(self):
        """None when the server reports no leak, else what went wrong."""
        try:
            r = self.request("POST", "/__leak-check", timeout=60)
        except OSError as e:
            return f"the leak check could not be asked for: {e}"
        if r.status == 200:
            return None
        return f"leak check answered {r.status} {r.body.decode(errors='replace')}"


def wait_past_second(recorded, timeout=10):
    """Returns once the wall clock's whole second is past the one of `recorded` (a time.time()
    value), so that a time stored now to the second differs from one stored before `recorded`."""
    deadline = time.monotonic() + timeout
    while int(time.time()) <= int(recorded):
        assert time.monotonic() < deadline, "the wall clock did not move past the second"
        time.sleep(0.01)


def _wait_listening(host, port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def start_server(tmp_path, env=None, config=None, host=DEFAULT_HOST, port=None, wait=True):
    """Starts kvt-server and returns a Server once its port accepts connections. With
    env={"KVT_HOST": None, "KVT_PORT": None}, pass host and port as the file or default gives
    them so that the harness knows where to connect."""
    port = port or free_port(host)
    tmp_path = pathlib.Path(tmp_path)
    run_env = _prepare_env(tmp_path, env, host, port)
    cwd = _prepare_cwd(tmp_path, config)
    out_path = tmp_path / "stdout.txt"
    err_path = tmp_path / "stderr.txt"
    # Wine now and then ends a program before it runs a line of it (exit 1, no output at all);
    # such a start is tried once more. The program itself always says why it stops.
    attempts = 2 if WRAPPER else 1
    for attempt in range(1, attempts + 1):
        out = open(out_path, "wb")
        err = open(err_path, "wb")
        proc = subprocess.Popen(server_command(), cwd=cwd, env=run_env, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
        srv = Server(host, port, cwd, run_env.get("KVT_DB_PATH", ""), proc, out_path, err_path,
                     [out, err])
        if not wait or _wait_listening(host, port, proc, START_TIMEOUT):
            return srv
        srv.stop(leak_check=False)
        silent = proc.returncode is not None and not srv.stdout() and not srv.stderr()
        if not (silent and attempt < attempts):
            raise ServerExited(f"kvt-server did not start (exit {proc.returncode}):\n"
                               f"stdout:\n{srv.stdout()}\nstderr:\n{srv.stderr()}")
        print(f"kvt-server ended silently at start (exit {proc.returncode}); starting it again",
              file=sys.stderr)


def run_to_exit(tmp_path, env=None, config=None, host=DEFAULT_HOST, port=None, timeout=20):
    """Runs kvt-server when it is expected to end by itself; returns (status, stdout, stderr)."""
    port = port or free_port(host)
    tmp_path = pathlib.Path(tmp_path)
    run_env = _prepare_env(tmp_path, env, host, port)
    cwd = _prepare_cwd(tmp_path, config)
    if WRAPPER:
        timeout += START_TIMEOUT
    p = subprocess.run(server_command(), cwd=cwd, env=run_env, capture_output=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
