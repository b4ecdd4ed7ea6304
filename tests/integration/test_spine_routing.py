"""Routing over the wire: the route table's 404 and 405 answers and the console's files."""

import re

import pytest

NOT_FOUND = b"404 page not found\n"


@pytest.mark.parametrize("method,path,status,allow", [
    ("GET", "/server/no-such-route", 404, []),
    ("GET", "/server", 404, []),
    ("GET", "/api", 404, []),
    ("GET", "/api/", 404, []),
    ("GET", "/server/audit-logs/", 404, []),
    ("POST", "/api/status/x", 404, []),
    ("PATCH", "/server/settings", 405, ["GET", "PUT"]),
    ("OPTIONS", "/server/settings", 405, ["GET", "PUT"]),  # no Access-Control-Request-Method: routed
    ("HEAD", "/api/status", 405, ["GET"]),
    ("HEAD", "/server/mail-accounts", 405, ["GET", "POST"]),
    ("DELETE", "/server/mail-accounts/1/test", 405, ["POST"]),
    ("GET", "/api/mails/send", 405, ["POST"]),
    ("POST", "/server/settings/token", 405, ["GET", "DELETE"]),
    ("PUT", "/server/mail-accounts/3", None, None),  # a route: the handler answers in JSON
    ("PROPFIND", "/server/settings", 405, []),
    ("PROPFIND", "/", 405, []),
    ("get", "/api/status", 405, []),
])
def test_router_answers(kvt_server, method, path, status, allow):
    r = kvt_server.request(method, path)
    if status is None:
        assert r.header("Content-Type") == "application/json"
        return
    assert r.status == status
    assert r.header_values("Allow") == allow
    if status == 404:
        assert r.body == NOT_FOUND
        assert r.header("Content-Type") == "text/plain; charset=utf-8"
    else:
        assert r.body == b""


@pytest.fixture
def console(kvt_server):
    """The server, its page and the path of the page's main script."""
    page = kvt_server.request("GET", "/")
    assert page.status == 200
    script = re.search(r'src="(/assets/[^"]+\.js)"', page.text)
    assert script, page.text
    return kvt_server, page.body, script.group(1)


@pytest.mark.parametrize("path", [
    "/mail-accounts", "/logs", "/compose?to=a%40b.test", "/no/such/file.js", "/assets/", "/a/../favicon.ico",
    "/%2e%2e/favicon.ico", "/favicon.ico/", "//favicon.ico",
])
def test_paths_without_a_file_get_the_page(console, path):
    srv, page, _ = console
    for method in ("GET", "OPTIONS", "DELETE"):
        r = srv.request(method, path)
        assert (r.status, r.body) == (200, page), method
        assert r.header("Content-Type") == "text/html; charset=utf-8"
        assert r.header("Cache-Control") == "no-cache"


@pytest.mark.parametrize("path,location", [
    ("/index.html", "./"),
    ("/index.html?x=1", "./?x=1"),
    ("/assets", "assets/"),
])
def test_redirects(kvt_server, path, location):
    r = kvt_server.request("GET", path)
    assert (r.status, r.header("Location"), r.body) == (301, location, b"")


def test_files_are_served_with_their_types(console):
    srv, page, script = console
    root = srv.request("GET", "/")
    assert root.header("Content-Type") == "text/html; charset=utf-8"
    assert root.header("Last-Modified") is None
    js = srv.request("GET", script)
    assert js.status == 200
    assert js.header("Content-Type") == "text/javascript; charset=utf-8"
    assert js.header("Cache-Control") is None
    assert re.fullmatch(r'"[^"]+"', js.header("ETag"))
    icon = srv.request("GET", "/favicon.ico")
    assert (icon.status, icon.header("Content-Type")) == (200, "image/x-icon")
    assert icon.body[:4] == b"\x00\x00\x01\x00"
    head = srv.request("HEAD", script)
    assert (head.status, head.body) == (200, b"")
    assert head.header("Content-Length") == str(len(js.body))


def test_conditional_and_range_requests(console):
    srv, _, script = console
    whole = srv.request("GET", script)
    etag = whole.header("ETag")
    size = len(whole.body)

    r = srv.request("GET", script, headers={"If-None-Match": etag})
    assert (r.status, r.body, r.header("ETag")) == (304, b"", etag)
    r = srv.request("GET", "/", headers={"If-None-Match": srv.request("GET", "/").header("ETag")})
    assert r.status == 304
    assert srv.request("GET", script, headers={"If-None-Match": '"other"'}).status == 200

    r = srv.request("GET", script, headers={"Range": "bytes=0-9"})
    assert (r.status, r.body, r.header("Content-Range")) == (206, whole.body[:10], f"bytes 0-9/{size}")
    r = srv.request("GET", script, headers={"Range": "bytes=-5"})
    assert (r.status, r.body) == (206, whole.body[-5:])
    r = srv.request("GET", script, headers={"Range": "bytes=0-1,4-5"})
    assert r.status == 206
    boundary = r.header("Content-Type").split("boundary=")[1]
    assert r.body.startswith(f"--{boundary}\r\nContent-Range: bytes 0-1/{size}\r\n".encode())
    assert r.body.endswith(f"\r\n--{boundary}--\r\n".encode())
    r = srv.request("GET", script, headers={"Range": f"bytes={size}-"})
    assert (r.status, r.header("Content-Range")) == (416, f"bytes */{size}")
    r = srv.request("GET", script, headers={"Range": "bytes=0-9", "If-Range": '"old"'})
    assert (r.status, r.body) == (200, whole.body)
