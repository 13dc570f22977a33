"""A scriptable OpenAI-compatible HTTP/1.1 server on 127.0.0.1 for the test suite.

The server runs an asyncio loop on a daemon thread, so slow or stalled replies cost no
threads. Each test tells it what to answer:

    server.respond(error_reply(429, "slow down"), path="/chat/completions")
    server.script(completion_reply("one"), completion_reply("two"))   # consumed in order
    server.respond(sse_reply(stream_lines(["Hel", "lo"]), line_delay=0.01))
    gate = Gate()
    server.respond(sse_reply(["data: 1", "", gate, "data: 2", ""]))  # "2" waits for gate.set()

and reads back what it received from ``server.requests`` (method, path, headers with
lower-case names, body) and what happened on the wire (``connections``, ``disconnects``,
``stalled_writes``). Without instructions it answers like a model server: a chat
completion (or a stream of chunks when the request asks for one) for POST
.../chat/completions, embeddings for POST .../embeddings and a model list for GET .../models.
"""

from __future__ import annotations

import asyncio
import collections
import hashlib
import json
import math
import ssl
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from typing import Any, Callable, Iterable

DEFAULT_MODEL = "fake-model"
CREATED = 1700000000


# ---------------------------------------------------------------------------------------------
# What the server sends back


class Gate:
    """Holds back a reply, or the rest of a streamed body, until ``set()`` is called from any
    thread: a test decides when the server goes on, instead of guessing a delay."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._set = False
        self._waiters: list[tuple[asyncio.AbstractEventLoop, asyncio.Future]] = []

    def set(self) -> None:
        with self._lock:
            self._set = True
            waiters, self._waiters = self._waiters, []
        for loop, future in waiters:
            loop.call_soon_threadsafe(_wake, future)

    async def wait(self, timeout: float) -> bool:
        """True once set; False if ``timeout`` seconds pass first."""
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        with self._lock:
            if self._set:
                return True
            self._waiters.append((loop, future))
        try:
            await asyncio.wait_for(future, timeout)
            return True
        except asyncio.TimeoutError:
            return self._set
        finally:
            with self._lock:
                if (loop, future) in self._waiters:
                    self._waiters.remove((loop, future))


def _wake(future: asyncio.Future) -> None:
    if not future.done():
        future.set_result(None)


@dataclass
class Reply:
    """One scripted answer.

    status/headers/body: the response. ``delay`` waits before anything is sent, ``gate``
    until that gate is set. ``drop`` closes the connection without answering; ``stall``
    never answers and waits for the client to go away. ``truncate_at`` declares the whole body
    length but sends only that many body bytes, then closes. ``pieces`` makes a chunked
    (streamed) body: each item is written as one chunk after its delay, and an item that is a
    Gate holds the rest of the body until it is set; ``abort`` ends such a body by closing
    the connection instead of sending the final chunk. ``close`` closes the connection after
    a complete reply.
    """

    status: int = 200
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    gate: Gate | None = None
    drop: bool = False
    stall: bool = False
    truncate_at: int | None = None
    pieces: list[tuple[float, bytes] | Gate] | None = None
    abort: bool = False
    close: bool = False


def _as_bytes(data: bytes | str) -> bytes:
    return data.encode() if isinstance(data, str) else data


def json_reply(obj: Any, status: int = 200, *, headers: dict[str, str] | None = None,
               delay: float = 0.0) -> Reply:
    return Reply(status=status, body=json.dumps(obj, ensure_ascii=False).encode(),
                 headers={"Content-Type": "application/json", **(headers or {})}, delay=delay)


def text_reply(text: bytes | str, status: int = 200, *, content_type: str = "text/plain",
               headers: dict[str, str] | None = None, delay: float = 0.0) -> Reply:
    return Reply(status=status, body=_as_bytes(text),
                 headers={"Content-Type": content_type, **(headers or {})}, delay=delay)


def error_reply(status: int, message: Any = "error", *, delay: float = 0.0) -> Reply:
    """An OpenAI-style error body: {"error": {"message": message, ...}}."""
    return json_reply({"error": {"message": message, "type": "invalid_request_error"}},
                      status, delay=delay)


def drop_reply(delay: float = 0.0) -> Reply:
    return Reply(drop=True, delay=delay)


def stall_reply() -> Reply:
    return Reply(stall=True)


def truncated_reply(body: bytes | str, sent: int, *, status: int = 200) -> Reply:
    return Reply(status=status, body=_as_bytes(body), truncate_at=sent,
                 headers={"Content-Type": "application/json"})


def chunked_reply(pieces: Iterable[bytes | str | tuple[float, bytes | str] | Gate],
                  *, delay: float = 0.0, status: int = 200, abort: bool = False,
                  content_type: str = "text/event-stream",
                  headers: dict[str, str] | None = None) -> Reply:
    """A body written piece by piece; an item may be (delay_before, piece), or a Gate that
    holds the rest of the body until it is set."""
    out: list[tuple[float, bytes] | Gate] = []
    for item in pieces:
        if isinstance(item, Gate):
            out.append(item)
            continue
        wait, data = item if isinstance(item, tuple) else (delay, item)
        out.append((wait, _as_bytes(data)))
    return Reply(status=status, pieces=out, abort=abort,
                 headers={"Content-Type": content_type, "Cache-Control": "no-cache",
                          **(headers or {})})


def sse_reply(lines: Iterable[str | tuple[float, str] | Gate], *,
              line_delay: float = 0.0, split_utf8: bool = False, split_delay: float = 0.05,
              abort: bool = False, status: int = 200,
              headers: dict[str, str] | None = None) -> Reply:
    """Server-sent events: each line is written with a trailing line feed as its own piece.

    An item may be (delay_before, line), or a Gate that holds the following lines until it
    is set. With ``split_utf8`` a line holding a multi-byte character is written in two
    pieces that cut that character in half, ``split_delay`` apart, so the client receives it
    in two network blocks.
    """
    pieces: list[tuple[float, bytes] | Gate] = []
    for item in lines:
        if isinstance(item, Gate):
            pieces.append(item)
            continue
        wait, line = item if isinstance(item, tuple) else (line_delay, item)
        data = (line + "\n").encode()
        cut = _utf8_cut(data) if split_utf8 else None
        if cut is None:
            pieces.append((wait, data))
        else:
            pieces.append((wait, data[:cut]))
            pieces.append((split_delay, data[cut:]))
    return Reply(status=status, pieces=pieces, abort=abort,
                 headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache",
                          **(headers or {})})


def _utf8_cut(data: bytes) -> int | None:
    """An offset inside the first multi-byte character of ``data``, if there is one."""
    for i, b in enumerate(data):
        if b >= 0xC0:
            return i + 1
    return None


# ---------------------------------------------------------------------------------------------
# OpenAI-shaped bodies


def tool_call(call_id: str, name: str, arguments: Any = "{}", *,
              index: int | None = None) -> dict:
    if not isinstance(arguments, str):
        arguments = json.dumps(arguments)
    call = {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}
    if index is not None:
        call["index"] = index
    return call


def completion(content: str | None = "Hello!", *, model: str = DEFAULT_MODEL,
               tool_calls: list[dict] | None = None, finish_reason: str | None = None,
               usage: dict | bool = True, id: str = "chatcmpl-fake") -> dict:
    message: dict[str, Any] = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    if finish_reason is None:
        finish_reason = "tool_calls" if tool_calls else "stop"
    body: dict[str, Any] = {
        "id": id, "object": "chat.completion", "created": CREATED, "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason}],
    }
    if usage is True:
        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
    if usage:
        body["usage"] = usage
    return body


def completion_reply(content: str | None = "Hello!", **kwargs: Any) -> Reply:
    return json_reply(completion(content, **kwargs))


def chunk(content: str | None = None, *, role: str | None = None,
          finish_reason: str | None = None, tool_calls: list[dict] | None = None,
          model: str = DEFAULT_MODEL, id: str = "chatcmpl-fake") -> dict:
    delta: dict[str, Any] = {}
    if role is not None:
        delta["role"] = role
    if content is not None:
        delta["content"] = content
    if tool_calls is not None:
        delta["tool_calls"] = tool_calls
    return {"id": id, "object": "chat.completion.chunk", "created": CREATED, "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}


def stream_lines(contents: Iterable[str], *, model: str = DEFAULT_MODEL,
                 done: bool = True) -> list[str]:
    """SSE lines for a streamed completion: a role chunk, one chunk per content piece, a
    finishing chunk, each followed by a blank line, then "data: [DONE]"."""
    chunks = [chunk(role="assistant", model=model)]
    chunks += [chunk(c, model=model) for c in contents]
    chunks.append(chunk(finish_reason="stop", model=model))
    lines = []
    for c in chunks:
        lines += ["data: " + json.dumps(c, ensure_ascii=False), ""]
    if done:
        lines += ["data: [DONE]", ""]
    return lines


def embedding_vector(text: str, dims: int = 8) -> list[float]:
    """A deterministic unit vector derived from the text."""
    digest = hashlib.sha256(text.encode()).digest()
    raw = [(digest[i] - 127.5) / 127.5 for i in range(dims)]
    norm = math.sqrt(sum(x * x for x in raw)) or 1.0
    return [x / norm for x in raw]


def embeddings(inputs: str | list[str], *, model: str = DEFAULT_MODEL, dims: int = 8) -> dict:
    texts = [inputs] if isinstance(inputs, str) else list(inputs)
    tokens = sum(max(1, len(t.split())) for t in texts)
    return {"object": "list", "model": model,
            "data": [{"object": "embedding", "index": i, "embedding": embedding_vector(t, dims)}
                     for i, t in enumerate(texts)],
            "usage": {"prompt_tokens": tokens, "total_tokens": tokens}}


def model_list(ids: Iterable[str] = (DEFAULT_MODEL, "fake-embedding")) -> dict:
    return {"object": "list",
            "data": [{"id": i, "object": "model", "created": CREATED, "owned_by": "brasswick"}
                     for i in ids]}


# ---------------------------------------------------------------------------------------------
# What the server received


@dataclass
class Recorded:
    method: str
    target: str  # as sent: absolute ("http://host/path") when the request came through a proxy
    path: str  # without the scheme, host and query string
    query: str
    headers: dict[str, str]  # lower-case names; a repeated header keeps its last value
    raw_headers: list[tuple[str, str]]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


ReplySource = Reply | dict | Callable[[Recorded], "Reply | dict"]


@dataclass
class _Rule:
    path: str | None
    method: str | None
    replies: collections.deque | None  # scripted, consumed in order
    source: ReplySource | None  # persistent
    times: int | None

    def matches(self, req: Recorded) -> bool:
        if self.method is not None and self.method.upper() != req.method:
            return False
        return self.path is None or req.path == self.path or req.path.endswith(self.path)


# ---------------------------------------------------------------------------------------------
# The server


class FakeServer:
    """Serves plain HTTP, or HTTPS when given a server-side ``ssl.SSLContext``."""

    def __init__(self, ssl_context: "ssl.SSLContext | None" = None) -> None:
        self._scheme = "https" if ssl_context is not None else "http"
        self.requests: list[Recorded] = []
        self.connections = 0  # connections accepted
        self.disconnects = 0  # clients that went away while a reply was pending or streaming
        # Writes of a streamed body that had to wait because the client was not reading.
        self.stalled_writes = 0
        self._rules: list[_Rule] = []
        self._lock = threading.Lock()
        self._tasks: set[asyncio.Task] = set()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="fake-server",
                                        daemon=True)
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self._serve, "127.0.0.1", 0, limit=1 << 22, ssl=ssl_context),
            self._loop).result(10)
        self.port: int = self._server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        return f"{self._scheme}://127.0.0.1:{self.port}"

    @property
    def base_url(self) -> str:
        """What a client is configured with; requests then arrive under /v1."""
        return self.url + "/v1"

    # -- instructions ---------------------------------------------------------------------

    def respond(self, reply: ReplySource, *, path: str | None = None,
                method: str | None = None, times: int | None = None) -> None:
        """Answer matching requests with ``reply`` (a Reply, a dict sent as JSON, or a
        function of the Recorded request returning either) until ``times`` uses are spent.
        A path matches a request path that equals or ends with it. Newer rules win."""
        with self._lock:
            self._rules.insert(0, _Rule(path, method, None, reply, times))

    def script(self, *replies: ReplySource, path: str | None = None,
               method: str | None = None) -> None:
        """Answer the next matching requests with ``replies``, one each, in order."""
        with self._lock:
            self._rules.insert(0, _Rule(path, method, collections.deque(replies), None, None))

    def reset(self) -> None:
        with self._lock:
            self._rules.clear()
            self.requests.clear()

    # -- observations ---------------------------------------------------------------------

    @property
    def last(self) -> Recorded:
        return self.requests[-1]

    def wait_for(self, predicate: Callable[[], bool], timeout: float = 5.0) -> bool:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if predicate():
                return True
            time.sleep(0.01)
        return predicate()

    def wait_for_requests(self, n: int, timeout: float = 5.0) -> bool:
        return self.wait_for(lambda: len(self.requests) >= n, timeout)

    # -- lifecycle ------------------------------------------------------------------------

    def close(self) -> None:
        async def shutdown() -> None:
            self._server.close()
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        try:
            asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(5)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)
            self._loop.close()

    def __enter__(self) -> "FakeServer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- internals ------------------------------------------------------------------------

    def _choose(self, req: Recorded) -> Reply:
        source: ReplySource | None = None
        with self._lock:
            for rule in self._rules:
                if not rule.matches(req):
                    continue
                if rule.replies is not None:
                    source = rule.replies.popleft()
                    if not rule.replies:
                        self._rules.remove(rule)
                else:
                    source = rule.source
                    if rule.times is not None:
                        rule.times -= 1
                        if rule.times <= 0:
                            self._rules.remove(rule)
                break
        if source is None:
            return default_reply(req)
        if callable(source) and not isinstance(source, Reply):
            source = source(req)
        return source if isinstance(source, Reply) else json_reply(source)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self._tasks.add(task)
        self.connections += 1
        try:
            while True:
                req = await _read_request(reader)
                if req is None:
                    return
                with self._lock:
                    self.requests.append(req)
                if not await self._send(self._choose(req), reader, writer):
                    return
        except (OSError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass  # the client went away (or the server is closing)
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _send(self, reply: Reply, reader: asyncio.StreamReader,
                    writer: asyncio.StreamWriter) -> bool:
        """Writes one reply; False when the connection must close."""
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.gate is not None and not await self._wait_gate(reply.gate, reader):
            return False
        if reply.drop:
            return False
        if reply.stall:
            while await reader.read(65536):
                pass
            self.disconnects += 1
            return False
        reason = _reason(reply.status)
        head = [f"HTTP/1.1 {reply.status} {reason}"]
        names = {k.lower() for k in reply.headers}
        head += [f"{k}: {v}" for k, v in reply.headers.items()]
        if reply.pieces is None:
            if "content-length" not in names:
                head.append(f"Content-Length: {len(reply.body)}")
            body = reply.body if reply.truncate_at is None else reply.body[:reply.truncate_at]
            writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            await writer.drain()
            return reply.truncate_at is None and not reply.close
        head.append("Transfer-Encoding: chunked")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
        await writer.drain()
        for piece in reply.pieces:
            if isinstance(piece, Gate):
                if not await self._wait_gate(piece, reader):
                    return False
                continue
            wait, data = piece
            if wait:
                await asyncio.sleep(wait)
            if reader.at_eof():
                self.disconnects += 1
                return False
            if data:
                writer.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                transport = writer.transport
                if transport.get_write_buffer_size() > transport.get_write_buffer_limits()[1]:
                    self.stalled_writes += 1  # drain() now waits for the client to read
                try:
                    await writer.drain()
                except ConnectionError:
                    self.disconnects += 1
                    return False
        if reply.abort:
            return False
        writer.write(b"0\r\n\r\n")
        await writer.drain()
        return not reply.close

    async def _wait_gate(self, gate: Gate, reader: asyncio.StreamReader) -> bool:
        """Waits until ``gate`` is set; False when the client went away first."""
        while not await gate.wait(0.05):
            if reader.at_eof():
                self.disconnects += 1
                return False
        return True


def _reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


async def _read_request(reader: asyncio.StreamReader) -> Recorded | None:
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        return None
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    raw_headers = []
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            raw_headers.append((name.strip(), value.strip()))
    headers = {name.lower(): value for name, value in raw_headers}
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    else:
        body = b""
    local = target
    if local.startswith(("http://", "https://")):  # absolute form, sent to a proxy
        local = "/" + local.split("://", 1)[1].partition("/")[2]
    path, _, query = local.partition("?")
    return Recorded(method, target, path, query, headers, raw_headers, body)


def default_reply(req: Recorded) -> Reply:
    """What an unscripted server answers."""
    try:
        payload = req.json() if req.body else {}
    except ValueError:
        payload = {}
    if not isinstance(payload, dict):
        payload = {}
    model = payload.get("model") if isinstance(payload.get("model"), str) else DEFAULT_MODEL
    if req.method == "POST" and req.path.endswith("/chat/completions"):
        if payload.get("stream"):
            return sse_reply(stream_lines(["Hello", "!"], model=model))
        return completion_reply("Hello!", model=model)
    if req.method == "POST" and req.path.endswith("/embeddings"):
        inputs = payload.get("input", "")
        if not isinstance(inputs, (str, list)):
            inputs = str(inputs)
        return json_reply(embeddings(inputs, model=model))
    if req.method == "GET" and req.path.endswith("/models"):
        return json_reply(model_list())
    return error_reply(404, f"no route for {req.method} {req.path}")


async def until(predicate, timeout=5.0):
    """Waits on the running loop until `predicate()` holds; False if `timeout` seconds pass."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        if loop.time() > end:
            return False
        await asyncio.sleep(0.01)
    return True
