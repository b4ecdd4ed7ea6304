"""What the mailbox route benchmarks share: the local peers, the program started fresh, and timing
of whole curl runs (one process per request on both sides, so that process start costs the same).

Requests to the program go through curl as well: `Host: 127.0.0.1:<port>` and no Origin, which
the console API's local-origin guard accepts.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve()
ROOT = HERE.parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "integration"))
# The program runs in a directory of its own: its path must not be relative.
os.environ["KVT_SERVER_BIN"] = str(pathlib.Path(
    os.environ.get("KVT_SERVER_BIN", ROOT / "build-perf" / "kvt-server")).resolve())

import kvt  # noqa: E402
from peers.ca import make_ca  # noqa: E402,F401
from peers.dovecot import Dovecot  # noqa: E402,F401

USER, PASSWORD = "bench@example.test", "bench-pass"


def load():
    """The 1-minute load average, as text."""
    return f"{os.getloadavg()[0]:.2f}"


def kib(pid, key):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def cpu_seconds(pid):
    """User and system CPU time that the process has used so far."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_program(tmp, ca, config=None, name="server"):
    """A fresh kvt-server trusting the test CA, with config.json holding `config` when given."""
    return kvt.start_server(tmp / name, env={"SSL_CERT_FILE": ca.ca_file}, config=config)


def add_account(srv, imap, user=USER):
    """An account of the program on the Dovecot; its id."""
    status, acc = srv.json("POST", "/server/mail-accounts", {
        "name": user, "imap_host": imap.host, "imap_port": imap.port, "email": user,
        "app_password": PASSWORD})
    if status != 201:
        raise RuntimeError(f"account not created: {status} {acc}")
    return acc["id"]


def program_get(srv, path, out="/dev/null"):
    """curl fetching one console API path from the program, in the console's session."""
    cookie = [f"{k}: {v}" for k, v in srv.session_headers().items()]
    return ["curl", "-s", "-S", "-f", "-o", out, "-H", f"Host: {srv.address}",
            *[arg for header in cookie for arg in ("-H", header)], f"http://{srv.address}{path}"]


def imaps_base(ca, user=USER):
    """curl options that reach a Dovecot over verified TLS as the account's user."""
    return ["--cacert", ca.ca_file, "-u", f"{user}:{PASSWORD}"]


def run(argv):
    """Seconds that one whole run took; the run must succeed."""
    start = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if p.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
    return took


def interleaved(runs, commands):
    """Runs each command once per round, in turn, so that a change of load touches all alike;
    returns {name: [seconds]}."""
    times = {name: [] for name in commands}
    for _ in range(runs):
        for name, argv in commands.items():
            times[name].append(run(argv))
    return times


def at_once(batches, count, argv):
    """Wall seconds of each batch of `count` runs started together."""
    out = []
    for _ in range(batches):
        start = time.perf_counter()
        procs = [subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for _ in range(count)]
        failed = [p for p in procs if p.wait() != 0]
        out.append(time.perf_counter() - start)
        if failed:
            raise RuntimeError(f"{argv[0]} failed: {failed[0].stderr.read().decode(errors='replace')}")
    return out


def ms(seconds):
    return f"{statistics.mean(seconds) * 1000:8.1f} ms (median {statistics.median(seconds) * 1000:.1f})"


def ratio(ours, theirs):
    return statistics.mean(ours) / statistics.mean(theirs)
