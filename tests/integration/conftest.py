"""Fixtures that start the real kvt-server; see kvt.py for the harness itself."""

import pytest

import kvt


def pytest_configure(config):
    config.addinivalue_line("markers", "concurrency: requests at once; also run under ThreadSanitizer")


@pytest.fixture
def start_kvt(tmp_path):
    """Factory: start_kvt(env=None, config=None, sub="a", **kw) starts a server in
    tmp_path/sub (one directory per server) and stops every server at the end of the test.
    The output of each server is printed on teardown, so a failing test shows it."""
    servers = []

    def start(env=None, config=None, sub=None, **kw):
        directory = tmp_path / (sub or f"server{len(servers)}")
        srv = kvt.start_server(directory, env=env, config=config, **kw)
        servers.append(srv)
        return srv

    yield start
    findings = []
    for srv in servers:
        try:
            srv.stop()
        except kvt.SanitizerFinding as e:
            findings.append(str(e))
        print(f"--- kvt-server on {srv.address}: stdout\n{srv.stdout()}--- stderr\n{srv.stderr()}")
    if findings:
        raise kvt.SanitizerFinding("\n".join(findings))


@pytest.fixture
def kvt_server(start_kvt):
    """A server on a free loopback port with a fresh database."""
    return start_kvt()
