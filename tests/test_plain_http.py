"""Plain-HTTP requests skip curl: what the server sees and what the caller gets must not change.

A URL with a "./" segment is normalised by curl and left to it, so the same server can be
reached both ways and the two compared byte for byte. Awaitable calls go two ways as well: on
the runtime, or on the event loop's own thread when the client holds an idle connection (the
"loop" kind warms one up first and checks that the loop watched the socket)."""

import asyncio
import collections
import gc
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


MODELS = json.dumps({"object": "list", "data": [{"id": "m", "object": "model", "created": 1,
                                                   "owned_by": "o"}]}).encode()


def ok(body=ANSWER, extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra + \
        b"Content-Length: %d\r\n\r\n" % len(body) + body


def is_warm_up(head):
    return head.startswith(b"GET ") and head.split(b" ")[1].endswith(b"/models")


class RawServer:
    """Answers each request with `script(connection_number, request_index_on_it, request)`: bytes
    to send, None to close without answering, "stall" to say nothing, "hold" to say nothing
    until the client closes (noted in `closed`), or (bytes, then) where `then` is "close" or
    "stall". Records raw requests. A GET of /models (a warm-up) is answered with a model list
    and neither recorded nor counted."""

    def __init__(self, script):
        self.script = script
        self.requests = []  # (connection number, raw request bytes)
        self.connections = 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.closed = []
        self.ended = []  # connections this server has closed, in order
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
        try:
            self._answer(conn, number)
        finally:
            conn.close()
            self.ended.append(number)

    def _answer(self, conn, number):
        buf, index = b"", 0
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
            if is_warm_up(head):
                conn.sendall(ok(MODELS))
                continue
            self.requests.append((number, head + b"\r\n\r\n" + body))
            reply = self.script(number, index, head + b"\r\n\r\n" + body)
            index += 1
            then = None
            if isinstance(reply, tuple):
                reply, then = reply
                conn.sendall(reply)
            if reply is None or then == "close":
                return
            if reply == "hold":
                try:
                    while conn.recv(65536):
                        pass
                except OSError:
                    return  # the test is over
                self.closed.append(number)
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


class WatchingLoop(asyncio.SelectorEventLoop):
    """Counts, by callback name, the readers added and the reader callbacks run: a call made on
    the loop's thread watches the client's sockets, and reads its answer when one comes."""

    def __init__(self):
        super().__init__()
        self.registered = collections.Counter()
        self.ran = collections.Counter()

    def add_reader(self, fd, callback, *args):
        name = getattr(callback, "__name__", "")
        self.registered[name] += 1

        def counted(*a):
            self.ran[name] += 1
            return callback(*a)

        return super().add_reader(fd, counted, *args)

    def watches_sockets(self):
        return self.registered["_brasswick_sockets"] > 0


class BlindLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors (as the proactor loop): calls run on the
    runtime."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def run_async(kind, main):
    """Runs `main(loop)` on the loop of the kind: "async" on the runtime, "loop" on the loop."""
    factory = BlindLoop if kind == "async" else WatchingLoop
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(main(runner.get_loop()))


async def on_loop(client, loop, coro_fn, plain=True):
    """Awaits `coro_fn()` after a warm-up call has left an idle connection: a plain request then
    runs on the loop's thread, which watches its socket."""
    await client.list_models()
    before = loop.ran["_brasswick_sockets"]
    try:
        result = await coro_fn()
    finally:
        assert loop.watches_sockets() == plain
    assert (loop.ran["_brasswick_sockets"] > before) == plain  # the answer was read there
    return result


def call(kind, base_url, timeout=None, **kw):
    if kind == "blocking":
        return WickClient(api_key="k", base_url=base_url, timeout=timeout).complete(
            MESSAGES, model="m", **kw)

    async def main(loop):
        client = AsyncWickClient(api_key="k", base_url=base_url, timeout=timeout)
        complete = lambda: client.complete(MESSAGES, model="m", **kw)  # noqa: E731
        if kind == "loop":
            return await on_loop(client, loop, complete, plain="/." not in base_url)
        return await complete()

    return run_async(kind, main)


KINDS = ["blocking", "async", "loop"]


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
def test_a_request_and_an_answer_larger_than_the_socket_takes_at_once_go_whole(serve, kind):
    long_answer = json.loads(ANSWER)
    long_answer["choices"][0]["message"]["content"] = "y" * (3 << 20)
    server = serve(lambda *_: ok(json.dumps(long_answer).encode()))
    big = [{"role": "user", "content": "x" * (8 << 20)}]
    if kind == "blocking":
        answer = WickClient(api_key="k", base_url=server.url()).complete(big, model="m")
    else:
        async def main(loop):
            client = AsyncWickClient(api_key="k", base_url=server.url())
            complete = lambda: client.complete(big, model="m")  # noqa: E731
            return await (on_loop(client, loop, complete) if kind == "loop" else complete())

        answer = run_async(kind, main)
    text = lambda a: a["choices"][0]["message"]["content"]  # noqa: E731
    assert text(answer) == text(long_answer)
    (_, raw), = server.requests
    assert json.loads(raw.partition(b"\r\n\r\n")[2])["messages"] == big


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("script, reused", [
    # Keep-alive on the wire, but the server hangs up once each answer is out.
    (lambda conn, index, head: (ok(), "close"), False),
    # The second request arrives on a connection the server is closing: curl sends it again.
    (lambda conn, index, head: None if (conn, index) == (1, 1) else ok(), True),
], ids=["closed after answering", "closed on the next request"])
def test_a_connection_the_server_closed_is_replaced(serve, kind, script, reused):
    server = serve(script)
    base = server.url()
    if kind == "blocking":
        client = WickClient(api_key="k", base_url=base)
        results = [client.complete(MESSAGES, model="m") for _ in range(3)]
    else:
        async def main(loop):
            client = AsyncWickClient(api_key="k", base_url=base)
            results = []
            for _ in range(3):
                results.append(await client.complete(MESSAGES, model="m"))
                if not reused:
                    # The server's close reaches the pooled connection before the next call
                    # looks at it (otherwise that call would find it open, then closed).
                    for _ in range(500):
                        if len(server.ended) == len(results):
                            break
                        await asyncio.sleep(0.01)
            if kind == "loop":  # a call that found a connection at hand ran on the loop
                assert (loop.ran["_brasswick_sockets"] > 0) == reused
            return results
        results = run_async(kind, main)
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
    errors, sent = [], []
    for path in ("/v1", "/v1/."):
        before = len(loop.requests)
        with pytest.raises(RuntimeError) as err:
            call(kind, loop.url(path))
        errors.append(str(err.value))
        sent.append(len(loop.requests) - before)
    assert errors == ["Network error: Maximum (10) redirects followed"] * 2
    assert sent == [11, 11]  # a first redirect met on the loop counts against the limit


def test_a_cancelled_call_closes_its_connection_and_the_next_call_works(serve):
    server = serve(lambda conn, index, head: "hold" if (conn, index) == (1, 0) else ok())

    async def main(loop):
        client = AsyncWickClient(api_key="k", base_url=server.url())
        await client.list_models()
        task = asyncio.ensure_future(client.complete(MESSAGES, model="m"))
        while not server.requests:
            await asyncio.sleep(0.01)
        assert loop.watches_sockets()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(200):
            if server.closed:
                break
            await asyncio.sleep(0.01)
        assert server.closed == [1]
        return await on_loop(client, loop, lambda: client.complete(MESSAGES, model="m"))

    result = run_async("loop", main)
    assert result["choices"][0]["message"]["content"] == "hello"


@pytest.mark.parametrize("kind", ["async", "loop"])
def test_every_call_of_a_large_gather_gets_its_own_answer(serve, kind):
    def echo_user(conn, index, request):
        body = json.loads(ANSWER)
        body["id"] = json.loads(request.partition(b"\r\n\r\n")[2])["user"]
        return ok(json.dumps(body).encode())

    server = serve(echo_user)

    async def main(loop):
        client = AsyncWickClient(api_key="k", base_url=server.url())
        results = []
        for _ in range(2):  # the second round finds the first one's connections idle
            results += await asyncio.gather(
                *(client.complete(MESSAGES, model="m", user=f"u{i}") for i in range(300)))
        return results, loop

    results, loop = run_async(kind, main)
    assert [r["id"] for r in results] == [f"u{i}" for i in range(300)] * 2
    if kind == "loop":
        assert loop.ran["_brasswick_sockets"] > 0  # some of the second round ran on the loop


@pytest.mark.parametrize("method, args", [
    ("embed", ("a text",)),
    ("embed_batch", (["a", "b"],)),
    ("list_models", ()),
])
def test_other_calls_give_the_same_answers_on_the_loop(serve, method, args):
    embeddings = json.dumps({"object": "list", "model": "e", "data": [
        {"object": "embedding", "index": 0, "embedding": [0.5, -1.25]}],
        "usage": {"prompt_tokens": 1, "total_tokens": 1}}).encode()
    server = serve(lambda conn, index, head: ok(
        MODELS if head.startswith(b"GET") else embeddings))

    def run(path, kind):
        async def main(loop):
            client = AsyncWickClient(api_key="k", base_url=server.url(path))
            call_it = lambda: getattr(client, method)(*args)  # noqa: E731
            if kind == "loop":
                return await on_loop(client, loop, call_it)
            return await call_it()
        return run_async(kind, main)

    on_the_loop = run("/v1", "loop")
    assert on_the_loop == run("/v1", "async") == run("/v1/.", "async")
    assert on_the_loop["data"][0]["embedding" if method != "list_models" else "id"]


def test_a_call_nobody_awaits_any_more_is_abandoned_with_its_connection(serve):
    server = serve(lambda conn, index, head: "hold" if (conn, index) == (1, 0) else ok())

    async def main(loop):
        client = AsyncWickClient(api_key="k", base_url=server.url())
        await client.list_models()
        future = client.complete(MESSAGES, model="m")
        while not server.requests:
            await asyncio.sleep(0.01)
        assert loop.watches_sockets()
        del future
        gc.collect()
        for _ in range(200):
            if server.closed:
                break
            await asyncio.sleep(0.01)
        assert server.closed == [1]
        return await client.complete(MESSAGES, model="m")

    assert run_async("loop", main)["choices"][0]["message"]["content"] == "hello"
