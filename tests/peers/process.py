"""Stopping the peers that run as child processes, and their `with` form."""

import subprocess


class PeerProcess:
    """A peer server in a child process (self.proc); `with Peer(...) as peer:` runs start() on
    entry and stop() on exit."""

    proc = None

    def stop(self):
        """Asks the server to end, kills it after 10 seconds, and closes its piped output."""
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
