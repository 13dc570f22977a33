"""The model client against the raw-socket floor and the `openai` package, in one run.

For each client path it prints our figure, the floor that no client can beat and the `openai`
package's figure, with our ratio to the floor next to its target:

  blocking chat      client CPU and wall per `WickClient.complete`; floor: a keep-alive socket
                     that sends a prebuilt request and reads the known-length answer unparsed
  async chat         client CPU per request of `AsyncWickClient.complete` with 1 (awaited one by
                     one), 100 and 1000 in flight (asyncio.gather); floor: the same raw socket;
                     also shown: a raw socket driven by the event loop (asyncio.Protocol)
  streams            client CPU per chunk of `complete_stream` consumed with `async for`; floor:
                     splitting the same SSE bytes in memory and building each chunk's dict with
                     pysimdjson, no network
  embeddings         client CPU per `embed_batch` of 100 x 1536; floor: the same body parsed from
                     bytes in memory by pysimdjson or orjson, whichever is faster
  memory             resident memory per request held in flight above an idle client
  construct          CPU to create a client (no floor)

Client CPU is time.process_time of this whole process, so the client's own I/O threads count.
The server is a separate process (its CPU is not counted, and it reports its own per request):
blocking sockets, one thread per connection, TCP_NODELAY, every reply prebuilt and sent in one
write, all its threads on one CPU (--server-cpu). Contenders take turns batch by batch, and
each figure is the median of its batches (--stat best takes the least disturbed one instead).
Each contender's first answer is checked before it is timed.

    .venv/bin/python bench/bench_client.py [--quick] [--only blocking,async,stream,embed,...]
    .venv/bin/python bench/bench_client.py --profile DIR [--quick]

--profile records `perf record -g` of our blocking and async paths alone (the server and the
warm-up are not recorded) into DIR and prints where the CPU goes, per thread and per library.

Peers: `.venv/bin/pip install openai pysimdjson orjson` (a missing one is reported and skipped).
"""

from __future__ import annotations

import argparse
import array
import asyncio
import gc
import json
import os
import platform
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
API_KEY = "sk-bench"
MODEL = "m"
MESSAGES = [{"role": "user", "content": "Hello!"}]
TEXTS = [f"text {i}" for i in range(100)]
ANSWER = "Hello! How can I help you today?"
STALL_MARKER = "bench-stall"  # a chat request whose content holds this is never answered

# The targets of the client's transport work: our figure over the floor's.
TARGETS = {"blocking_cpu": 3.0, "blocking_wall": 1.5, "async_cpu": 4.0, "stream": 2.0,
           "embed": 1.5, "memory_kb": 8.0}


# ---- what the server answers (built alike by the server and the client) -----------------------


def http_reply(body: bytes) -> bytes:
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % len(body)) + body


def chat_body() -> bytes:
    return json.dumps({
        "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": MODEL,
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": ANSWER}}],
        "usage": {"prompt_tokens": 9, "completion_tokens": 9, "total_tokens": 18},
    }).encode()


def embedding_body() -> bytes:
    rng = random.Random(7)
    data = [{"object": "embedding", "index": i,
             "embedding": [rng.uniform(-0.1, 0.1) for _ in range(1536)]} for i in range(100)]
    return json.dumps({"object": "list", "model": "e", "data": data,
                       "usage": {"prompt_tokens": 100, "total_tokens": 100}}).encode()


def sse_events(chunks: int) -> list[bytes]:
    """One SSE event per chunk, then the [DONE] marker."""
    events = []
    for i in range(chunks):
        delta = {"role": "assistant"} if i == 0 else {"content": f"tok{i} "}
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk",
                 "created": 1700000000, "model": MODEL,
                 "choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
        events.append(b"data: " + json.dumps(chunk, separators=(",", ":")).encode() + b"\n\n")
    events.append(b"data: [DONE]\n\n")
    return events


def stream_reply(chunks: int, events_per_write: int) -> list[bytes]:
    """The streamed answer as the writes the server makes: the head, then HTTP/1.1 chunks of a
    few SSE events each (a model server flushes as tokens come), then the last chunk."""
    events = sse_events(chunks)
    writes = [b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n"]
    for start in range(0, len(events), events_per_write):
        data = b"".join(events[start:start + events_per_write])
        writes.append(b"%x\r\n" % len(data) + data + b"\r\n")
    writes[-1] += b"0\r\n\r\n"
    return writes


def post(path: str, body: bytes, port: int) -> bytes:
    """The request our client sends, byte for byte, for the raw socket to replay."""
    return (b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nAccept: */*\r\nAuthorization: Bearer %s\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (path.encode(), HOST.encode(), port, API_KEY.encode(), len(body))) + body


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


# ---- the server (a child process) -------------------------------------------------------------


def serve(chunks: int, events_per_write: int, cpu: int | None) -> None:
    if cpu is not None:
        # Every thread of the server on one CPU: which core a connection's thread lands on
        # (next to the client, or next to a busy neighbour) otherwise changes from run to run.
        os.sched_setaffinity(0, {cpu})
    chat = [http_reply(chat_body())]
    embed = [http_reply(embedding_body())]
    stream = stream_reply(chunks, events_per_write)
    stall = STALL_MARKER.encode()
    # Requests seen whole in one read, with their answers: a client repeating itself (every
    # benchmark loop does) is answered after one dictionary look-up, without parsing.
    known: dict[bytes, list[bytes]] = {}
    counters: list[list[int]] = []  # [requests served, of them parsed], one a connection
    lock = threading.Lock()

    def stats() -> bytes:
        with lock:
            body = compact({"requests": sum(c[0] for c in counters),
                            "parsed": sum(c[1] for c in counters),
                            "connections": len(counters), "cpu": time.process_time()})
        return http_reply(body)

    def handle(conn: socket.socket) -> None:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        recv, sendall = conn.recv, conn.sendall
        served = [0, 0]
        with lock:
            counters.append(served)
        buf = b""
        with conn:
            while True:
                whole = None  # the request, when it came whole in one read
                if not buf:
                    buf = whole = recv(262144)
                    if not buf:
                        return
                    writes = known.get(buf)
                    if writes is not None:
                        served[0] += 1
                        for data in writes:
                            sendall(data)
                        buf = b""
                        continue
                end = buf.find(b"\r\n\r\n")
                while end < 0:
                    data = recv(262144)
                    if not data:
                        return
                    buf += data
                    whole = None
                    end = buf.find(b"\r\n\r\n")
                head = buf[:end]
                lower = head.lower()
                length = 0
                at = lower.find(b"\r\ncontent-length:")
                if at >= 0:
                    stop = head.find(b"\r\n", at + 2)
                    length = int(head[at + 17:stop if stop >= 0 else len(head)])
                if b"\r\nexpect: 100-continue" in lower:
                    sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                start = end + 4
                while len(buf) < start + length:
                    data = recv(262144)
                    if not data:
                        return
                    buf += data
                    whole = None
                body, buf = buf[start:start + length], buf[start + length:]
                target = head[:head.find(b"\r\n")]
                if b"/__stats" in target:
                    sendall(stats())
                    continue
                served[0] += 1
                served[1] += 1
                if stall in body:
                    while recv(65536):  # held until the client gives up
                        pass
                    return
                if b"/embeddings" in target:
                    writes = embed
                elif b'"stream":true' in body or b'"stream": true' in body:
                    writes = stream
                else:
                    writes = chat
                if whole is not None and not buf and len(known) < 64:
                    known[whole] = writes
                for data in writes:
                    sendall(data)

    def guarded(conn: socket.socket) -> None:
        try:
            handle(conn)
        except OSError:
            pass  # the client went away

    listener = socket.create_server((HOST, 0), backlog=4096)
    print(listener.getsockname()[1], flush=True)
    # The parent closes our standard input when it is done; that ends the process.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    threading.stack_size(256 * 1024)  # a thousand connections, a thread each
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=guarded, args=(conn,), daemon=True).start()


class Server:
    """The server child: its URL, and its own CPU per request served."""

    def __init__(self, chunks: int, events_per_write: int, cpu: int | None = None):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", "--chunks", str(chunks),
             "--events-per-write", str(events_per_write)]
            + ([] if cpu is None else ["--server-cpu", str(cpu)]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())
        self.base_url = f"http://{HOST}:{self.port}/v1"
        self._control = None

    def stats(self) -> dict:
        """Requests served, connections accepted and the server's CPU seconds, so far."""
        if self._control is None:
            self._control = RawConn(self.port, b"", 0)
        sock = self._control.sock
        sock.sendall(b"GET /__stats HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or not data.endswith(b"}"):
            data += sock.recv(4096)
        return json.loads(data.partition(b"\r\n\r\n")[2])

    def close(self) -> None:
        if self._control is not None:
            self._control.sock.close()
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---- the floors -------------------------------------------------------------------------------


class RawConn:
    """A keep-alive connection that sends prebuilt bytes and reads a known number back."""

    def __init__(self, port: int, request: bytes, reply_length: int):
        self.sock = socket.create_connection((HOST, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.request, self.length = request, reply_length
        self.buf = bytearray(max(reply_length, 1 << 16))

    def call(self) -> None:
        self.sock.sendall(self.request)
        got, n, recv_into, buf = 0, self.length, self.sock.recv_into, self.buf
        while got < n:
            read = recv_into(buf, n - got)
            if not read:
                raise ConnectionError("the server closed the connection")
            got += read

    def check(self, expected: bytes) -> None:
        """One call whose answer must be `expected`: the floor reads real replies. (The timed
        calls read each piece over the last, as they never look at the bytes.)"""
        self.sock.sendall(self.request)
        view, got = memoryview(self.buf), 0
        while got < self.length:
            read = self.sock.recv_into(view[got:], self.length - got)
            if not read:
                raise ConnectionError("the server closed the connection")
            got += read
        if bytes(self.buf[:self.length]) != expected:
            raise SystemExit(f"raw socket: unexpected reply {bytes(self.buf[:200])!r}")


class RawProtocol(asyncio.Protocol):
    """The raw floor on the event loop: one future per request, resolved by byte count."""

    def __init__(self, request: bytes, reply_length: int):
        self.request, self.length, self.got, self.waiter = request, reply_length, 0, None

    def connection_made(self, transport):
        transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.transport = transport

    def data_received(self, data):
        self.got += len(data)
        if self.got >= self.length:
            self.got -= self.length
            self.waiter.set_result(None)

    def connection_lost(self, exc):
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_exception(exc or ConnectionError("closed"))

    async def call(self):
        self.waiter = asyncio.get_running_loop().create_future()
        self.transport.write(self.request)
        await self.waiter


def sse_floor(sse: bytes, loads) -> int:
    """What a stream costs with no network: split the events, parse each chunk into a dict and
    read its delta, as the consumer of a stream does."""
    n = 0
    for event in sse.split(b"\n\n"):
        if event.startswith(b"data: ") and event != b"data: [DONE]":
            chunk = loads(event[6:])
            content = chunk["choices"][0]["delta"].get("content")
            if content is not None or n == 0:
                n += 1
    return n


def json_loaders() -> dict:
    """The in-memory parsers that can serve as floors, by name."""
    loaders = {}
    try:
        import simdjson

        parser = simdjson.Parser()
        loaders["simdjson"] = lambda data: parser.parse(data).as_dict()
        loaders["simdjson.loads"] = simdjson.loads
    except ImportError:
        pass
    try:
        import orjson

        loaders["orjson"] = orjson.loads
    except ImportError:
        pass
    return loaders


# ---- measuring --------------------------------------------------------------------------------


class Figures:
    """Per-unit CPU and wall of each contender's batches."""

    def __init__(self):
        self.cpu: dict[str, list[float]] = {}
        self.wall: dict[str, list[float]] = {}

    def add(self, name: str, cpu: float, wall: float, units: int) -> None:
        self.cpu.setdefault(name, []).append(cpu / units)
        self.wall.setdefault(name, []).append(wall / units)

    stat = "median"  # or "best": the least disturbed batch, for a machine that is not quiet

    def figure(self, name: str, wall: bool = False) -> float | None:
        values = (self.wall if wall else self.cpu).get(name)
        if not values:
            return None
        return min(values) if self.stat == "best" else statistics.median(values)


def timed(fn, units: int, figures: Figures, name: str, server: Server | None = None,
          server_figures: Figures | None = None):
    """Runs one batch of `fn` (which does `units` units of work) and records its cost; with
    `server_figures`, also the server's CPU per request (as cpu) and the connections it
    accepted per request (as wall) during the batch."""
    before = server.stats() if server_figures is not None else None
    cpu0, wall0 = time.process_time(), time.perf_counter()
    result = fn()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    figures.add(name, cpu, wall, units)
    if before is not None:
        after = server.stats()
        served = after["requests"] - before["requests"]
        if served:
            server_figures.add(name, after["cpu"] - before["cpu"],
                               after["connections"] - before["connections"], served)
    return result


def us(seconds: float | None) -> str:
    return "-" if seconds is None else f"{seconds * 1e6:.1f} us" if seconds < 1e-3 \
        else f"{seconds * 1e3:.2f} ms"


class Table:
    HEAD = (f"{'path':<30} {'brasswick':>11} {'floor':>11} {'openai':>11}  "
            f"{'ours/floor':>10} {'target':>7}      {'openai/ours':>11}")

    def __init__(self):
        self.misses: list[str] = []

    def row(self, path: str, ours, floor, theirs, target: float | None, fmt=us) -> None:
        ratio = f"{ours / floor:.2f}x" if ours and floor else "-"
        verdict = ""
        if target is not None and ours and floor:
            verdict = "ok" if ours / floor <= target else "MISS"
            if verdict == "MISS":
                self.misses.append(path)
        lead = f"{theirs / ours:.1f}x" if ours and theirs else "-"
        goal = f"<={target:g}x" if target is not None else ""
        line = (f"{path:<30} {fmt(ours):>11} {fmt(floor):>11} {fmt(theirs):>11}  "
                f"{ratio:>10} {goal:>7} {verdict:<4} {lead:>11}")
        print(line, flush=True)

    def note(self, text: str) -> None:
        print(f"    {text}", flush=True)


def expect(content, who: str) -> None:
    if content != ANSWER:
        raise SystemExit(f"{who}: unexpected answer {content!r}")


def openai_options(server: Server) -> dict:
    # No retries, and time enough to connect: at 1000 in flight its event loop can be busy
    # past the default five seconds on a loaded machine.
    return {"api_key": API_KEY, "base_url": server.base_url, "max_retries": 0, "timeout": 300}


def openai_module():
    try:
        import openai
        return openai
    except ImportError as e:
        print(f"openai: not installed ({e}); its column stays empty")
        return None


# ---- the sections -----------------------------------------------------------------------------


def bench_blocking(args, server: Server, table: Table) -> None:
    import brasswick

    openai = openai_module()
    ours = brasswick.WickClient(api_key=API_KEY, base_url=server.base_url)
    raw = RawConn(server.port, post("/v1/chat/completions", compact(
        {"messages": MESSAGES, "model": MODEL}), server.port), len(http_reply(chat_body())))
    theirs = openai.OpenAI(**openai_options(server)) if openai else None

    n_ours, n_raw, n_theirs = args.scale(1000), args.scale(2000), args.scale(100)

    def run_ours():
        for _ in range(n_ours):
            ours.complete(MESSAGES, model=MODEL)

    def run_raw():
        for _ in range(n_raw):
            raw.call()

    def run_theirs():
        for _ in range(n_theirs):
            theirs.chat.completions.create(model=MODEL, messages=MESSAGES)

    # Every contender reads the real answer before it is timed.
    expect(ours.complete(MESSAGES, model=MODEL)["choices"][0]["message"]["content"], "brasswick")
    raw.check(http_reply(chat_body()))
    contenders = [("ours", run_ours, n_ours), ("raw", run_raw, n_raw)]
    if theirs:
        expect(theirs.chat.completions.create(model=MODEL, messages=MESSAGES)
               .choices[0].message.content, "openai")
        contenders.append(("openai", run_theirs, n_theirs))
    for _, fn, _ in contenders:
        fn()  # connections and caches warm
    figures, server_figures = Figures(), Figures()
    for _ in range(args.rounds):
        for name, fn, n in contenders:
            timed(fn, n, figures, name, server, server_figures)
    m = figures.figure
    table.row("blocking chat: CPU per call", m("ours"), m("raw"), m("openai"),
              TARGETS["blocking_cpu"])
    table.row("blocking chat: wall per call", m("ours", True), m("raw", True),
              m("openai", True), TARGETS["blocking_wall"])
    table.note(f"server CPU per request: {us(server_figures.figure('raw'))} during the raw "
               f"floor, {us(server_figures.figure('ours'))} during ours; new connections per "
               f"request during ours: {server_figures.figure('ours', True):.3f}")
    raw.sock.close()
    if theirs:
        theirs.close()


def bench_async(args, server: Server, table: Table, loop: asyncio.AbstractEventLoop) -> None:
    import brasswick

    openai = openai_module()
    ours = brasswick.AsyncWickClient(api_key=API_KEY, base_url=server.base_url)
    theirs = openai.AsyncOpenAI(**openai_options(server)) if openai else None
    request = post("/v1/chat/completions", compact({"messages": MESSAGES, "model": MODEL}),
                   server.port)
    reply_length = len(http_reply(chat_body()))
    blocking_raw = RawConn(server.port, request, reply_length)
    blocking_raw.check(http_reply(chat_body()))

    async def first_answers():
        expect((await ours.complete(MESSAGES, model=MODEL))["choices"][0]["message"]["content"],
               "brasswick")
        if theirs:
            reply = await theirs.chat.completions.create(model=MODEL, messages=MESSAGES)
            expect(reply.choices[0].message.content, "openai")

    loop.run_until_complete(first_answers())

    # One in flight is a plain await: a gather of one would add a task's cost (about 20 us
    # here) that no client can avoid.
    async def gather_ours(inflight, total):
        if inflight == 1:
            for _ in range(total):
                await ours.complete(MESSAGES, model=MODEL)
            return
        for _ in range(total // inflight):
            await asyncio.gather(*(ours.complete(MESSAGES, model=MODEL)
                                   for _ in range(inflight)))

    async def gather_theirs(inflight, total):
        create = theirs.chat.completions.create
        if inflight == 1:
            for _ in range(total):
                await create(model=MODEL, messages=MESSAGES)
            return
        for _ in range(total // inflight):
            await asyncio.gather(*(create(model=MODEL, messages=MESSAGES)
                                   for _ in range(inflight)))

    async def gather_raw(protocols, total):
        if len(protocols) == 1:
            for _ in range(total):
                await protocols[0].call()
            return
        for _ in range(total // len(protocols)):
            await asyncio.gather(*(p.call() for p in protocols))

    async def connect(count):
        protocols = []
        for _ in range(count):
            _, protocol = await loop.create_connection(
                lambda: RawProtocol(request, reply_length), HOST, server.port)
            protocols.append(protocol)
        return protocols

    for inflight in (1, 100, 1000):
        total_ours = max(inflight, args.scale(2000))
        total_theirs = max(inflight, args.scale(200))
        protocols = loop.run_until_complete(connect(inflight))
        contenders = [
            ("ours", lambda: loop.run_until_complete(gather_ours(inflight, total_ours)),
             total_ours),
            ("raw", lambda: [blocking_raw.call() for _ in range(args.scale(2000))],
             args.scale(2000)),
            ("raw asyncio", lambda: loop.run_until_complete(gather_raw(protocols, total_ours)),
             total_ours),
        ]
        if theirs:
            contenders.append(
                ("openai", lambda: loop.run_until_complete(gather_theirs(inflight, total_theirs)),
                 total_theirs))
        for _, fn, _ in contenders:
            fn()  # every connection of this concurrency open
        figures, server_figures = Figures(), Figures()
        for _ in range(args.rounds):
            for name, fn, n in contenders:
                # A steady load of this many in flight keeps its connections open; after
                # another contender's turn (seconds at 1000 in flight) a pool may have closed
                # what it holds beyond its usual size, so each batch starts with one round
                # that opens them again, untimed.
                if name == "ours" and inflight > 1:
                    loop.run_until_complete(gather_ours(inflight, inflight))
                timed(fn, n, figures, name, server, server_figures)
        m = figures.figure
        table.row(f"async chat x{inflight}: CPU per req", m("ours"), m("raw"), m("openai"),
                  TARGETS["async_cpu"])
        opened, loop_floor = server_figures.figure, m("raw asyncio")
        table.note(f"raw socket on the event loop: {us(loop_floor)} CPU per request, "
                   f"{loop_floor / m('raw'):.2f}x the floor (ours is "
                   f"{m('ours') / loop_floor:.2f}x it); wall per request: ours "
                   f"{us(m('ours', True))}, openai {us(m('openai', True))}; new connections "
                   f"per request: ours {opened('ours', True):.3f}"
                   + (f", openai {opened('openai', True):.3f}" if theirs else ""))
        for p in protocols:
            p.transport.close()
    blocking_raw.sock.close()
    if theirs:
        loop.run_until_complete(theirs.close())


def bench_stream(args, server: Server, table: Table, loop: asyncio.AbstractEventLoop) -> None:
    import brasswick

    openai = openai_module()
    ours = brasswick.AsyncWickClient(api_key=API_KEY, base_url=server.base_url,
                                     default_model=MODEL)
    theirs = openai.AsyncOpenAI(**openai_options(server)) if openai else None
    chunks = args.chunks

    def check(n, who):
        if n != chunks:
            raise SystemExit(f"{who}: {n} chunks, expected {chunks}")

    async def consume_ours():
        n = 0
        async for chunk in await ours.complete_stream(MESSAGES):
            content = chunk["choices"][0]["delta"]["content"]
            if content is not None or n == 0:
                n += 1
        check(n, "brasswick")

    async def consume_theirs():
        n = 0
        stream = await theirs.chat.completions.create(model=MODEL, messages=MESSAGES,
                                                      stream=True)
        async for chunk in stream:
            content = chunk.choices[0].delta.content
            if content is not None or n == 0:
                n += 1
        check(n, "openai")

    sse = b"".join(sse_events(chunks))
    # The target is set against pysimdjson; orjson runs alongside for comparison.
    loaders = json_loaders()
    contenders = [("ours", lambda: loop.run_until_complete(consume_ours()))]
    for name, loads in loaders.items():
        contenders.append((name, lambda name=name, loads=loads: check(sse_floor(sse, loads),
                                                                      name)))
    if theirs:
        contenders.append(("openai", lambda: loop.run_until_complete(consume_theirs())))
    for _, fn in contenders:
        fn()
    figures = Figures()
    for _ in range(args.rounds):
        for name, fn in contenders:
            timed(fn, chunks, figures, name)
    floor = min((figures.figure(name) for name in loaders if name.startswith("simdjson")),
                default=None)
    if floor is None:
        print("pysimdjson: not installed; the stream floor stays empty")
    table.row("stream: CPU per chunk", figures.figure("ours"), floor, figures.figure("openai"),
              TARGETS["stream"])
    table.note(f"{chunks} chunks a stream, {args.events_per_write} events per server write; "
               "in memory: " + ", ".join(f"{n} {us(figures.figure(n))}" for n in loaders))
    table.note(f"wall per stream: ours {us(figures.figure('ours', True) * chunks)}, openai "
               f"{us((figures.figure('openai', True) or 0) * chunks) if theirs else '-'}")
    if theirs:
        loop.run_until_complete(theirs.close())


def bench_embed(args, server: Server, table: Table) -> None:
    import brasswick

    openai = openai_module()
    ours = brasswick.WickClient(api_key=API_KEY, base_url=server.base_url)
    theirs = openai.OpenAI(**openai_options(server)) if openai else None
    body = embedding_body()
    raw = RawConn(server.port, post("/v1/embeddings", compact({"input": TEXTS, "model": "e"}),
                                    server.port), len(http_reply(body)))
    n_ours, n_theirs = args.scale(10), 1

    def run_ours():
        for _ in range(n_ours):
            ours.embed_batch(TEXTS, model="e")

    def run_theirs():
        theirs.embeddings.create(model="e", input=TEXTS, encoding_format="float")

    def parse(loads):
        def run():
            for _ in range(n_ours):
                loads(body)
        return run

    expected = [item["embedding"] for item in json.loads(body)["data"]]
    # We keep embeddings in single precision; openai keeps the doubles.
    single = [array.array("f", values).tolist() for values in expected]
    if [item["embedding"] for item in ours.embed_batch(TEXTS, model="e")["data"]] != single:
        raise SystemExit("brasswick: the embeddings differ from the body's")
    if theirs and [item.embedding for item in theirs.embeddings.create(
            model="e", input=TEXTS, encoding_format="float").data] != expected:
        raise SystemExit("openai: the embeddings differ from the body's")
    raw.check(http_reply(body))
    loaders = json_loaders()
    loaders.pop("simdjson.loads", None)
    contenders = [("ours", run_ours, n_ours),
                  ("raw", lambda: [raw.call() for _ in range(n_ours)], n_ours)]
    contenders += [(name, parse(loads), n_ours) for name, loads in loaders.items()]
    if theirs:
        contenders.append(("openai", run_theirs, n_theirs))
    for _, fn, _ in contenders:
        fn()
    figures = Figures()
    for _ in range(args.rounds):
        for name, fn, n in contenders:
            gc.collect()  # each batch starts without the garbage of the one before
            timed(fn, n, figures, name)
    m = figures.figure
    floor = min((m(name) for name in loaders), default=None)
    table.row("embeddings 100x1536: CPU", m("ours"), floor, m("openai"), TARGETS["embed"])
    table.note(f"{len(body) / 1e6:.1f} MB body; parsed in memory: "
               + ", ".join(f"{name} {us(m(name))}" for name in loaders)
               + f"; raw socket reading it unparsed {us(m('raw'))}")
    raw.sock.close()
    if theirs:
        theirs.close()


def bench_memory(args, server: Server, table: Table) -> None:
    counts = [args.scale(1000)]
    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child",
                            server.base_url, *map(str, counts)],
                           stdout=subprocess.PIPE, text=True, check=True)
    results = json.loads(child.stdout.strip().splitlines()[-1])
    for count, held, rss_kb, heap_kb in results:
        table.row(f"memory x{count}: KB per request", rss_kb, None, None, None,
                  fmt=lambda kb: "-" if kb is None else f"{kb:.1f} KB")
        verdict = "ok" if rss_kb <= TARGETS["memory_kb"] else "MISS"
        if verdict == "MISS":
            table.misses.append(f"memory x{count}")
        table.note(f"target <= {TARGETS['memory_kb']:g} KB: {verdict}; {held} new sockets; "
                   f"native heap {heap_kb:.1f} KB per request (a fresh process, idle client "
                   f"after one request as the base)")


def bench_construct(args, server: Server, table: Table) -> None:
    """Creating a client, configuration sources included: no floor, the peer only."""
    import brasswick

    openai = openai_module()
    n_ours, n_theirs = args.scale(1000), args.scale(40)

    def run_ours():
        for _ in range(n_ours):
            brasswick.WickClient(api_key=API_KEY, base_url=server.base_url)

    def run_theirs():
        for _ in range(n_theirs):
            openai.OpenAI(api_key=API_KEY, base_url=server.base_url)

    contenders = [("ours", run_ours, n_ours)]
    if openai:
        contenders.append(("openai", run_theirs, n_theirs))
    figures = Figures()
    for _ in range(args.rounds):
        for name, fn, n in contenders:
            timed(fn, n, figures, name)
    table.row("client construction: CPU", figures.figure("ours"), None,
              figures.figure("openai"), None)


def memory_child(base_url: str, counts: list[int]) -> None:
    from memory_client import inflight

    stall = [{"role": "user", "content": STALL_MARKER}]
    results = asyncio.run(inflight(base_url, counts, stall_messages=stall))
    print(json.dumps(results), flush=True)


# ---- the profile ------------------------------------------------------------------------------


def profile_workload(path: str, base_url: str, seconds: float, inflight: int,
                     control: str, ack: str) -> None:
    """Runs in a child under `perf record` that starts with its events off: they are on only
    while the measured loop runs, after imports, client creation and warm-up."""
    import brasswick

    if path == "blocking":
        client = brasswick.WickClient(api_key=API_KEY, base_url=base_url)

        def batch():
            for _ in range(100):
                client.complete(MESSAGES, model=MODEL)
            return 100
    else:
        client = brasswick.AsyncWickClient(api_key=API_KEY, base_url=base_url)
        loop = asyncio.new_event_loop()

        async def gather():
            await asyncio.gather(*(client.complete(MESSAGES, model=MODEL)
                                   for _ in range(inflight)))

        def batch():
            loop.run_until_complete(gather())
            return inflight
    for _ in range(3):
        batch()
    ctl, ack_fd = os.open(control, os.O_WRONLY), os.open(ack, os.O_RDONLY)
    os.write(ctl, b"enable\n")
    os.read(ack_fd, 16)
    calls, cpu0, wall0 = 0, time.process_time(), time.perf_counter()
    while time.perf_counter() - wall0 < seconds:
        calls += batch()
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    os.write(ctl, b"disable\n")
    os.read(ack_fd, 16)
    print(json.dumps({"calls": calls, "cpu": cpu, "wall": wall}), flush=True)


def perf_table(data: str, sort: str, limit: float, children: bool = False) -> list[str]:
    run = subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none",
                          "--children" if children else "--no-children",
                          "--sort", sort, "--percent-limit", str(limit)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rows = [line.rstrip() for line in run.stdout.splitlines()
            if line.strip() and not line.startswith("#")]
    if not rows:
        rows = [f"(perf report gave nothing, exit {run.returncode}: {run.stderr.strip()[:500]})"]
    return rows


def syscall_table(data: str) -> list[str]:
    """Kernel time under each system call, wake-ups and switches it causes included: where the
    kernel's share comes from."""
    rows = []
    for line in perf_table(data, "sym", 0.3, children=True):
        match = re.match(r"\s*([\d.]+)%\s+[\d.]+%\s+\[k\] __x64_sys_(\w+)$", line)
        if match:
            rows.append(f"{float(match.group(1)):8.2f}%  {match.group(2)}")
    return rows


def profile(args, server: Server) -> None:
    if shutil.which("perf") is None:
        raise SystemExit("--profile needs perf (linux-perf)")
    os.makedirs(args.profile, exist_ok=True)
    seconds = 1.0 if args.quick else 4.0
    summary = []

    def say(line=""):
        print(line, flush=True)
        summary.append(line)

    say(f"profile of our client alone; {seconds:g} s of each path; "
        f"{settings_line(args)}")
    for path in ("blocking", "async"):
        data = os.path.join(args.profile, f"{path}.data")
        with tempfile.TemporaryDirectory() as tmp:
            control, ack = os.path.join(tmp, "control"), os.path.join(tmp, "ack")
            os.mkfifo(control)
            os.mkfifo(ack)
            run = subprocess.run(
                ["perf", "record", "-g", "-D", "-1", "--control", f"fifo:{control},{ack}",
                 "-o", data, "--", sys.executable, os.path.abspath(__file__),
                 "--profile-workload", path, server.base_url, str(seconds),
                 str(args.profile_inflight), control, ack],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise SystemExit(f"perf record failed:\n{run.stderr}")
        result = json.loads(run.stdout.strip().splitlines()[-1])
        what = "WickClient.complete" if path == "blocking" else \
            f"AsyncWickClient.complete, {args.profile_inflight} in flight"
        say()
        say(f"== {path}: {what}: {result['calls']} calls, "
            f"{us(result['cpu'] / result['calls'])} CPU and "
            f"{us(result['wall'] / result['calls'])} wall per call while recorded ({data})")
        samples = re.search(r"\(([\d,]+) samples\)", run.stderr)
        if samples:
            say(f"   {samples.group(1)} samples")
        for title, sort, limit in (("per thread", "comm", 0.1), ("per thread and tid", "pid", 0.5),
                                   ("per library", "dso", 0.3),
                                   ("per thread and library", "comm,dso", 1.0),
                                   ("top symbols", "dso,sym", 0.8)):
            say(f"-- {title} (share of the client's samples):")
            for line in perf_table(data, sort, limit):
                say("   " + line)
        say("-- system calls (kernel time under each, share of the client's samples):")
        for line in syscall_table(data):
            say("   " + line)
    with open(os.path.join(args.profile, "summary.txt"), "w") as f:
        f.write("\n".join(summary) + "\n")
    print(f"\nwritten: {args.profile}/summary.txt, blocking.data, async.data "
          f"(perf report -i FILE for more)")


# ---- the run ----------------------------------------------------------------------------------


def version(name: str) -> str:
    from importlib import metadata

    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return "not installed"


def settings_line(args) -> str:
    return (f"Python {platform.python_version()}, brasswick {version('brasswick')}, openai "
            f"{version('openai')}, pysimdjson {version('pysimdjson')}, orjson "
            f"{version('orjson')}; {os.cpu_count()} CPUs, load average "
            f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")


SECTIONS = ("blocking", "async", "stream", "embed", "memory", "construct")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and smaller batches")
    parser.add_argument("--rounds", type=int, help="batches of each contender (default 7, "
                                                   "quick 3)")
    parser.add_argument("--stat", choices=("median", "best"), default="median",
                        help="which of a contender's batches stands for it (default median)")
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help=f"comma-separated sections out of {','.join(SECTIONS)}")
    parser.add_argument("--chunks", type=int, help="chunks a stream (default 20000, quick 5000)")
    parser.add_argument("--events-per-write", type=int, default=20,
                        help="SSE events the server sends in one write")
    parser.add_argument("--profile", metavar="DIR",
                        help="record perf profiles of our blocking and async paths into DIR")
    parser.add_argument("--profile-inflight", type=int, default=100,
                        help="requests in flight in the profiled async path")
    parser.add_argument("--server-cpu", type=int,
                        help="the CPU the server's threads are pinned to (default the last "
                             "one, when there are two or more; -1: not pinned)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--profile-workload", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.rounds = args.rounds or (3 if args.quick else 7)
    args.chunks = args.chunks or (5000 if args.quick else 20000)
    args.scale = (lambda n: max(1, n // 4)) if args.quick else (lambda n: n)
    Figures.stat = args.stat
    if args.server_cpu is None and not args.serve:
        usable = sorted(os.sched_getaffinity(0))
        args.server_cpu = usable[-1] if len(usable) > 1 else -1
    if args.server_cpu is not None and args.server_cpu < 0:
        args.server_cpu = None

    if args.serve:
        serve(args.chunks, args.events_per_write, args.server_cpu)
        return
    if args.memory_child:
        memory_child(args.memory_child[0], [int(c) for c in args.memory_child[1:]])
        return
    if args.profile_workload:
        path, base_url, seconds, inflight, control, ack = args.profile_workload
        profile_workload(path, base_url, float(seconds), int(inflight), control, ack)
        return

    # Nothing between us and the local server.
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = f"{HOST},localhost"
    server = Server(args.chunks, args.events_per_write, args.server_cpu)
    try:
        if args.profile:
            profile(args, server)
            return
        sections = [s for s in args.only.split(",") if s]
        unknown = set(sections) - set(SECTIONS)
        if unknown:
            raise SystemExit(f"unknown sections: {', '.join(sorted(unknown))}")
        print(settings_line(args))
        print(f"{args.stat} of {args.rounds} batches a contender, taking turns; "
              f"{'quick' if args.quick else 'full'} sizes; server: blocking sockets, a thread "
              f"a connection, TCP_NODELAY, prebuilt replies, "
              + ("not pinned" if args.server_cpu is None else f"on CPU {args.server_cpu}"))
        print("floor: blocking and async chat = raw keep-alive socket, blocking, one request at a "
              "time; stream = pysimdjson on the SSE bytes in memory; embeddings = faster of "
              "pysimdjson and orjson on the body in memory")
        table = Table()
        print(Table.HEAD)
        loop = asyncio.new_event_loop()
        try:
            for section in sections:
                if section == "blocking":
                    bench_blocking(args, server, table)
                elif section == "async":
                    bench_async(args, server, table, loop)
                elif section == "stream":
                    bench_stream(args, server, table, loop)
                elif section == "embed":
                    bench_embed(args, server, table)
                elif section == "memory":
                    bench_memory(args, server, table)
                elif section == "construct":
                    bench_construct(args, server, table)
        finally:
            loop.close()
        load = os.getloadavg()
        print(f"load average at the end: {' '.join(f'{x:.2f}' for x in load)}")
        if max(load[:2]) > len(os.sched_getaffinity(0)):
            print("the machine was busy: a floor shared with other work can be several times its "
                  "quiet figure (look at the server's CPU per request); rerun when it is quiet")
        print("targets met" if not table.misses else
              f"targets missed: {', '.join(table.misses)}")
    finally:
        server.close()


if __name__ == "__main__":
    main()
