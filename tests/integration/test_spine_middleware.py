"""The middleware chain over the wire: CORS, the local-origin guard and the request log."""

import re
import threading

import pytest

CORS = ["Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
        "Access-Control-Allow-Credentials", "Access-Control-Max-Age", "Access-Control-Expose-Headers"]
PREFLIGHT_VARY = ["Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"]
FOREIGN = "https://evil.example"


def cors_headers(r):
    return {k: r.header(k) for k in CORS if r.header(k) is not None}


@pytest.mark.parametrize("name,method,path,headers,status,vary,cors", [
    ("preflight", "OPTIONS", "/api/mails",
     {"Origin": "chrome-extension://abc", "Access-Control-Request-Method": "GET",
      "Access-Control-Request-Headers": "content-type, x-api-token"},
     200, PREFLIGHT_VARY,
     {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": "GET",
      "Access-Control-Allow-Headers": "Content-Type, X-Api-Token", "Access-Control-Allow-Credentials": "true",
      "Access-Control-Max-Age": "300"}),
    ("preflight to no route", "OPTIONS", "/api/nothing",
     {"Origin": FOREIGN, "Access-Control-Request-Method": "DELETE"}, 200, PREFLIGHT_VARY,
     {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": "DELETE",
      "Access-Control-Allow-Credentials": "true", "Access-Control-Max-Age": "300"}),
    ("preflight, header not allowed", "OPTIONS", "/api/mails",
     {"Origin": FOREIGN, "Access-Control-Request-Method": "GET", "Access-Control-Request-Headers": "X-Requested-With"},
     200, PREFLIGHT_VARY, {}),
    ("GET with Origin", "GET", "/api/status", {"Origin": FOREIGN}, 200, ["Origin"],
     {"Access-Control-Allow-Origin": "*", "Access-Control-Expose-Headers": "Link",
      "Access-Control-Allow-Credentials": "true"}),
    ("GET without Origin", "GET", "/api/status", {}, 200, ["Origin"], {}),
    ("PATCH with Origin", "PATCH", "/api/status", {"Origin": FOREIGN}, 405, ["Origin"], {}),
    ("console API, foreign page", "GET", "/server/settings/token", {"Origin": FOREIGN}, 403, [], {}),
    ("console API preflight, own page", "OPTIONS", "/server/settings",
     {"Origin": "http://{address}", "Access-Control-Request-Method": "PUT"}, 405, [], {}),
    ("console file", "GET", "/", {"Origin": FOREIGN}, 200, [], {}),
])
def test_cors(kvt_server, name, method, path, headers, status, vary, cors):
    headers = {k: v.replace("{address}", kvt_server.address) for k, v in headers.items()}
    r = kvt_server.request(method, path, headers=headers)
    assert r.status == status
    assert r.header_values("Vary") == vary
    assert cors_headers(r) == cors
    if method == "OPTIONS" and path.startswith("/api"):
        assert r.body == b""
    if name == "console API preflight, own page":
        assert r.header_values("Allow") == ["GET", "PUT"]


@pytest.mark.parametrize("headers,refused", [
    ({}, False),                                          # curl-like: no Origin
    ({"Origin": "http://{address}"}, False),              # the console's own page
    ({"Host": "localhost:{port}"}, False),
    ({"Host": "localhost:{port}", "Origin": "http://localhost:{port}"}, False),
    ({"Origin": FOREIGN}, True),
    ({"Origin": "http://127.0.0.1:1"}, True),             # another port is another site
    ({"Origin": "null"}, True),
    ({"Host": "rebound.example:{port}"}, True),           # a DNS name rebound to this machine
    ({"Host": "rebound.example:{port}", "Origin": "http://rebound.example:{port}"}, True),
])
def test_local_origin_guard(kvt_server, headers, refused):
    headers = {k: v.format(address=kvt_server.address, port=kvt_server.port) for k, v in headers.items()}
    for method, path in [("GET", "/server/settings"), ("POST", "/server/settings/regenerate-token"),
                         ("GET", "/server/no-such-route")]:
        r = kvt_server.request(method, path, headers=headers)
        if refused:
            assert (r.status, r.body, r.header("Content-Type")) == (403, b'{"error":"Forbidden"}\n',
                                                                    "application/json"), path
        else:
            assert r.status != 403, path
    # Neither the public API nor the console's files are guarded.
    assert kvt_server.request("GET", "/api/status", headers=headers).status == 200
    assert kvt_server.request("GET", "/", headers=headers).status == 200


def test_a_refused_request_changes_nothing(kvt_server):
    before = kvt_server.json("GET", "/server/settings")[1]
    r = kvt_server.request("POST", "/server/settings/regenerate-token", headers={"Origin": FOREIGN})
    assert r.status == 403
    after = kvt_server.json("GET", "/server/settings")[1]
    assert after["has_token"] == before["has_token"] is False


LINE = re.compile(r'\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "(?P<method>\S+) http://(?P<host>[^/\s]*)(?P<target>/\S*) '
                  r'(?P<proto>HTTP/1\.[01])" from (?P<remote>127\.0\.0\.1:\d+) - (?P<status>\d{3}) (?P<bytes>\d+)B '
                  r'in (?P<elapsed>[0-9.]+(ns|µs|ms|s)|0s|[0-9hm.]+s)')


def log_lines(srv, count):
    text = srv.wait_for_output(lambda t: t.count("\n") >= count)
    return text.splitlines()


def test_request_log_lines(kvt_server):
    kvt_server.login()
    status = kvt_server.request("GET", "/api/status?verbose=1&x=%20")
    kvt_server.request("OPTIONS", "/api/mails", headers={"Origin": FOREIGN, "Access-Control-Request-Method": "GET"})
    kvt_server.request("GET", "/server/nope")
    kvt_server.raw(b"GET /favicon.ico HTTP/1.0\r\nHost: example.test\r\n\r\n")
    lines = log_lines(kvt_server, 5)
    assert len(lines) == 5
    m = [LINE.fullmatch(line) for line in lines]
    assert all(m), lines
    # Each line is written once its answer is out, on its connection's own loop: lines of requests
    # on different connections may come in any order, so they are matched by what they say.
    host = kvt_server.address
    logged = {x["target"]: (x["method"], x["host"], x["proto"], x["status"], int(x["bytes"])) for x in m}
    logged["/favicon.ico"] = logged["/favicon.ico"][:4]  # its size is the icon's own
    login = next(target for target in logged if target.startswith("/?key="))
    assert logged.pop(login)[:4] == ("GET", host, "HTTP/1.1", "303")
    assert logged == {
        "/api/status?verbose=1&x=%20": ("GET", host, "HTTP/1.1", "200", len(status.body)),
        "/api/mails": ("OPTIONS", host, "HTTP/1.1", "200", 0),
        "/server/nope": ("GET", host, "HTTP/1.1", "404", len(b"404 page not found\n")),
        "/favicon.ico": ("GET", "example.test", "HTTP/1.0", "200"),
    }


@pytest.mark.concurrency
def test_concurrent_requests_log_whole_lines(kvt_server):
    def client():
        conn = kvt_server.connection()
        for _ in range(50):
            kvt_server.request("GET", "/api/status", conn=conn)
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = log_lines(kvt_server, 400)
    assert len(lines) == 400
    assert all(LINE.fullmatch(line) for line in lines)
