"""Plain-HTTP requests skip curl: what the server sees and what the caller gets must not change.

A URL with a "./" segment is normalised by curl and left to it, so the same server can be
reached both ways and the two compared byte for byte."""

import asyncio
import json
import re
import socket
import threading

import pytest

from brasswick import AsyncWickClient, WickClient

MESSAGES = [{"role": "user", "content": "hi"}]
ANSWER = json.dumps({
    "id": "c1", "object": "chat.completion", "created": 1, "model": "m",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "hello"}}],
}).encode()


def ok(body=ANSWER, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra + \
        b"Content-Length: %d\r\n\r\n" % len(body) + body


class RawServer:
    """Answers each request with `script(connection_number, request_index_on_it, head)`: bytes
    to send, None to close without answering, "stall" to say nothing, or (bytes, then) where
    `then` is "close" or "stall". Records raw requests."""

    def __init__(self, script):
        self.script = script
        self.requests = []  # (connection number, raw request bytes)
        self.connections = 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.conns = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, path="/v1"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.conns.append(conn)
            thread = threading.Thread(target=self._serve, args=(conn, self.connections),
                                      daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn, number):
        buf, index = b"", 0
        with conn:
            while True:
                while b"\r\n\r\n" not in buf:
                    try:
                        data = conn.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    buf += data
                head, _, buf = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(buf) < length:
                    buf += conn.recv(65536)
                body, buf = buf[:length], buf[length:]
                self.requests.append((number, head + b"\r\n\r\n" + body))
                reply = self.script(number, index, head)
                index += 1
                then = None
                if isinstance(reply, tuple):
                    reply, then = reply
                    conn.sendall(reply)
                if reply is None or then == "close":
                    return
                if reply == "stall" or then == "stall":
                    self.stop.wait(30)
                    return
                conn.sendall(reply)

    def close(self):
        # Nothing of this server outlives the test: later tests count open descriptors.
        self.stop.set()
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        for conn in self.conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # already closed
        for thread in self.threads:
            thread.join(5)


@pytest.fixture
def serve():
    servers = []

    def make(script):
        servers.append(RawServer(script))
        return servers[-1]

    yield make
    for s in servers:
        s.close()


def call(kind, base_url, timeout=None, **kw):
    if kind == "blocking":
        return WickClient(api_key="k", base_url=base_url, timeout=timeout).complete(
            MESSAGES, model="m", **kw)

    async def run():
        client = AsyncWickClient(api_key="k", base_url=base_url, timeout=timeout)
        return await client.complete(MESSAGES, model="m", **kw)

    return asyncio.run(run())


KINDS = ["blocking", "async"]


@pytest.mark.parametrize("kind", KINDS)
def test_the_server_sees_the_same_bytes_either_way(serve, kind):
    server = serve(lambda *_: ok())
    options = dict(extra_headers={"X-Trace": "t1", "X-Empty": ""}, seed=3, stop=["a"])
    direct = call(kind, server.url("/v1"), **options)
    via_curl = call(kind, server.url("/v1/."), **options)
    assert direct == via_curl
    assert direct["choices"][0]["message"]["content"] == "hello"
    (_, first), (_, second) = server.requests
    assert first == second
    assert first.startswith(b"POST /v1/chat/completions HTTP/1.1\r\n")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("script", [
    # Keep-alive on the wire, but the server hangs up once each answer is out.
    lambda conn, index, head: (ok(), "close"),
    # The second request arrives on a connection the server is closing: curl sends it again.
    lambda conn, index, head: None if (conn, index) == (1, 1) else ok(),
], ids=["closed after answering", "closed on the next request"])
def test_a_connection_the_server_closed_is_replaced(serve, kind, script):
    server = serve(script)
    base = server.url()
    if kind == "blocking":
        client = WickClient(api_key="k", base_url=base)
        results = [client.complete(MESSAGES, model="m") for _ in range(3)]
    else:
        async def run():
            client = AsyncWickClient(api_key="k", base_url=base)
            return [await client.complete(MESSAGES, model="m") for _ in range(3)]
        results = asyncio.run(run())
    assert [r["choices"][0]["message"]["content"] for r in results] == ["hello"] * 3
    assert server.connections >= 2


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("reply, received", [
    ("stall", "with 0 bytes received"),
    ((b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "stall"),
     "with 3 out of 10 bytes received"),
])
def test_time_limit_texts(serve, kind, reply, received):
    server = serve(lambda *_: reply)
    for path in ("/v1", "/v1/."):  # direct, then through curl
        with pytest.raises(RuntimeError) as err:
            call(kind, server.url(path), timeout=1)
        assert re.fullmatch(
            rf"Timeout: Operation timed out after 1\d\d\d milliseconds {received}",
            str(err.value)), (path, str(err.value))


@pytest.mark.parametrize("kind", KINDS)
def test_redirects_follow_curls_rules(serve, kind):
    def script(conn, index, head):
        target = head.split(b" ")[1]
        if target == b"/v1/chat/completions":
            return b"HTTP/1.1 307 Temporary\r\nLocation: /v2/./chat\r\nContent-Length: 0\r\n\r\n"
        if target == b"/v2/chat":  # reached through curl, which resolved the "./"
            return ok()
        return b"HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n"

    server = serve(script)
    result = call(kind, server.url())
    assert result["choices"][0]["message"]["content"] == "hello"
    (_, first), (_, second) = server.requests
    assert second.startswith(b"POST /v2/chat HTTP/1.1\r\n")  # 307 keeps the method and body
    assert first.split(b"\r\n\r\n")[1] == second.split(b"\r\n\r\n")[1]

    loop = serve(lambda *_: b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")
    errors = []
    for path in ("/v1", "/v1/."):
        with pytest.raises(RuntimeError) as err:
            call(kind, loop.url(path))
        errors.append(str(err.value))
    assert errors == ["Network error: Maximum (10) redirects followed"] * 2
