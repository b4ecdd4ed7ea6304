"""HTTP/1.1 handling: malformed and oversized requests, keep-alive, pipelining, 100-continue."""

import socket
import threading

import pytest

import kvt


def status_line(data):
    return data.split(b"\r\n", 1)[0].decode()


@pytest.mark.parametrize("raw", [
    b"GARBAGE\r\n\r\n",
    b"GET /api/status HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
    b"GET /api/status HTTP/1.1\r\n\r\n",  # HTTP/1.1 without Host
    b"GET /api/status HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    b"GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",  # a TLS hello on the plain port
])
def test_malformed_requests_get_400_and_the_server_goes_on(kvt_server, raw):
    data = kvt_server.raw(raw, shutdown=True)
    assert status_line(data) == "HTTP/1.1 400 Bad Request"
    assert b"Connection: close" in data
    assert kvt_server.request("GET", "/api/status").status == 200
    assert kvt_server.alive()


def test_oversized_header_gets_431(kvt_server):
    raw = b"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n"
    assert status_line(kvt_server.raw(raw)) == "HTTP/1.1 431 Request Header Fields Too Large"
    assert kvt_server.request("GET", "/api/status").status == 200


def test_oversized_body_gets_413(kvt_server):
    declared = b"POST /server/mail-accounts HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
    data = kvt_server.raw(declared % (kvt_server.address.encode(), 10 * 1024 * 1024 + 1) + b"{")
    assert status_line(data) == "HTTP/1.1 413 Request Entity Too Large"
    # A chunked body is counted as it arrives.
    chunked = (b"POST /server/mail-accounts HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
               (b"100000\r\n" + b"a" * 0x100000 + b"\r\n") * 11)
    # Under Wine an upload of 11 MiB alone can take longer than the default 5 s.
    upload_timeout = 30.0 if kvt.WRAPPER else 5.0
    assert status_line(kvt_server.raw(chunked, timeout=upload_timeout)) == "HTTP/1.1 413 Request Entity Too Large"
    assert kvt_server.request("GET", "/api/status").status == 200


def test_a_body_at_the_limit_is_read(kvt_server):
    body = b"x" * (10 * 1024 * 1024)
    r = kvt_server.request("POST", "/server/mail-accounts", body=body)
    assert r.status == 400  # the handler saw the whole body and could not decode it
    assert r.json() == {"error": "Invalid request body"}


def test_keep_alive_and_pipelining(kvt_server):
    conn = kvt_server.connection()
    try:
        for _ in range(3):
            assert kvt_server.request("GET", "/api/status", conn=conn).status == 200
    finally:
        conn.close()
    one = b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"
    last = b"GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    data = kvt_server.raw(one + one + last)
    assert data.count(b"HTTP/1.1 200 OK\r\n") == 2
    assert data.count(b"HTTP/1.1 404 Not Found\r\n") == 1
    # HTTP/1.0 closes after the answer unless asked to keep the connection.
    data = kvt_server.raw(b"GET /api/status HTTP/1.0\r\n\r\n")
    assert status_line(data) == "HTTP/1.0 200 OK"


def test_expect_continue(kvt_server):
    body = b'{"enabled": false}'
    with socket.create_connection((kvt_server.host, kvt_server.port), timeout=10) as s:
        s.sendall(b"PUT /server/settings HTTP/1.1\r\nHost: %s\r\nCookie: %s\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"
                  % (kvt_server.address.encode(), kvt_server.login().encode(), len(body)))
        assert s.recv(1024) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert status_line(data) == "HTTP/1.1 200 OK"


@pytest.mark.concurrency
def test_a_stalled_client_does_not_hold_up_others(kvt_server):
    with socket.create_connection((kvt_server.host, kvt_server.port)) as stalled:
        stalled.sendall(b"POST /api/mails/send HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")
        results = []
        threads = [threading.Thread(target=lambda: results.append(kvt_server.request("GET", "/api/status").status))
                   for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [200] * 8


@pytest.mark.parametrize("coding", [
    b"xchunked", b"identity", b"chunked, chunked", b"gzip, chunked", b"chunked, identity", b"",
])
def test_a_transfer_encoding_other_than_one_chunked_gets_400_and_no_smuggled_request(kvt_server, coding):
    host = kvt_server.address.encode()
    smuggled = b"GET /server/settings/token HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"
    raw = (b"POST /api/mails/send HTTP/1.1\r\nHost: " + host + b"\r\nTransfer-Encoding: " + coding +
           b"\r\n\r\n" + smuggled)
    data = kvt_server.raw(raw)
    assert status_line(data) == "HTTP/1.1 400 Bad Request"
    assert b"Connection: close" in data
    assert data.count(b"HTTP/1.1 ") == 1  # the body was never served as a request
    assert b"token" not in data


def test_transfer_encoding_listed_in_two_fields_gets_400(kvt_server):
    raw = (b"POST /api/mails/send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    assert status_line(kvt_server.raw(raw)) == "HTTP/1.1 400 Bad Request"


def test_transfer_encoding_in_http_1_0_gets_400(kvt_server):
    raw = b"POST /api/mails/send HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
    assert status_line(kvt_server.raw(raw)) == "HTTP/1.1 400 Bad Request"


@pytest.mark.parametrize("trailer_size, status", [
    (100, "HTTP/1.1 404 Not Found"),
    (70 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"),
])
def test_chunked_trailers_count_against_the_header_limit(kvt_server, trailer_size, status):
    raw = (b"POST /api/nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " + b"t" * trailer_size +
           b"\r\n\r\n")
    assert status_line(kvt_server.raw(raw)) == status
    assert kvt_server.request("GET", "/api/status").status == 200
