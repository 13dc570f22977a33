"""Memory stays flat when the major operations run over and over.

Each case runs one operation in a loop in a child process (the model server runs in a process
of its own) and samples the child's resident memory after every round. Native leaks show up
there even when Python's own accounting sees nothing. Warm-up (caches, pools, allocator
heaps) may grow memory early on; what must not happen is growth between late rounds.
"""

import asyncio
import gc
import json
import os
import random
import sys

import pytest

from fake_server import until
from child import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 10
# Allowed growth between the middle and the end of the run. A leak of a few hundred bytes per
# operation exceeds it at the counts below; allocator noise stays well inside it.
MARGIN_KB = 2048

sanitized = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer holds freed memory in quarantine, so RSS keeps growing")


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


# ---- the loops, run in the child ------------------------------------------------------------

PLAIN = ["ok", "drop", "status_500", "truncated", "not_json", "garbage"]
STREAMED = ["ok", "bad_utf8", "broken_framing", "cut", "bad_json", "status_500"]


def messages(fault):
    from fault_server import fault_content

    return [{"role": "user", "content": fault_content(fault)}]


async def requests_loop(base_url, per_round, sample):
    from brasswick import AsyncWickClient

    client = AsyncWickClient(api_key="k", base_url=base_url, timeout=10)

    async def one(i):
        try:
            await client.complete(messages(PLAIN[i % len(PLAIN)]))
        except RuntimeError:
            pass

    for _ in range(ROUNDS):
        for start in range(0, per_round, 50):
            await asyncio.gather(*(one(i) for i in range(start, start + 50)))
        sample()


async def client_per_request_loop(base_url, per_round, sample):
    from brasswick import AsyncWickClient

    async def one():
        client = AsyncWickClient(api_key="k", base_url=base_url, timeout=10)
        await client.complete(messages("ok"))

    for _ in range(ROUNDS):
        for _ in range(0, per_round, 50):
            await asyncio.gather(*(one() for _ in range(50)))
        sample()


async def streams_loop(base_url, per_round, sample):
    from brasswick import AsyncWickClient

    client = AsyncWickClient(api_key="k", base_url=base_url, timeout=10)

    async def one(i):
        try:
            stream = await client.complete_stream(messages(STREAMED[i % len(STREAMED)]))
        except RuntimeError:
            return
        while True:
            try:
                await stream.__anext__()
            except StopAsyncIteration:
                return
            except RuntimeError:
                pass

    for _ in range(ROUNDS):
        for start in range(0, per_round, 25):
            await asyncio.gather(*(one(i) for i in range(start, start + 25)))
        sample()


async def agent_loop(base_url, per_round, sample):
    from brasswick import AsyncWickClient, ToolCallingAgent, ToolRegistry, create_tool

    registry = ToolRegistry()
    registry.register(create_tool("echo", "Echo.", {}, lambda args: args))
    client = AsyncWickClient(api_key="k", base_url=base_url, timeout=10)
    for _ in range(ROUNDS):
        for start in range(0, per_round, 10):
            agents = [ToolCallingAgent(client, registry) for _ in range(10)]
            await asyncio.gather(*(a.run("hi") for a in agents))
        sample()


async def mcp_loop(_base_url, per_round, sample):
    from brasswick import McpStdioServer
    from mcp_support import stdio_config

    server = McpStdioServer(stdio_config())
    await server.connect()
    try:
        for _ in range(ROUNDS):
            for start in range(0, per_round, 10):
                await asyncio.gather(*(server.call_tool("echo", {"text": f"hi {i}"})
                                       for i in range(start, start + 10)))
                await server.list_tools()
            sample()
    finally:
        await server.disconnect()


async def render_loop(_base_url, per_round, sample):
    from brasswick import PromptTemplate

    template = PromptTemplate("Dear {{name}}, {{body}} -- {{sender}}").with_default("sender", "x")
    for _ in range(ROUNDS):
        for i in range(per_round):
            template.render({"name": f"n{i}", "body": "é" * (i % 50)})
        sample()


async def search_loop(_base_url, per_round, sample):
    from brasswick import (Document, EmbeddedDocument, LocalKnowledgeBackend, SearchOptions,
                           VectorIndex)

    backend = LocalKnowledgeBackend()
    backend.upload([Document(str(i), f"document {i} about topic {i % 7}") for i in range(200)])
    index = VectorIndex()
    for i in range(200):
        index.add(EmbeddedDocument(str(i), f"text {i}", [float(i % 5), 1.0, float(i % 3)]))
    options = SearchOptions()
    for _ in range(ROUNDS):
        for i in range(per_round):
            backend.search(f"topic {i % 7}", options)
            index.search([1.0, float(i % 4), 0.5], 5)
        sample()


LOOPS = {
    "requests": (requests_loop, 1200),
    "client_per_request": (client_per_request_loop, 600),
    "streams": (streams_loop, 600),
    "agent_runs": (agent_loop, 300),
    "mcp_requests": (mcp_loop, 600),
    "template_renders": (render_loop, 20000),
    "searches": (search_loop, 3000),
}


def child_main(name):
    sys.path.insert(0, HERE)
    from fault_server import serve_in_child

    loop, per_round = LOOPS[name]
    samples = []

    def sample():
        gc.collect()
        samples.append(rss_kb())

    with serve_in_child(fault_rate=0.0) as base_url:
        asyncio.run(loop(base_url, per_round, sample))
    print(json.dumps(samples))


# ---- the test -------------------------------------------------------------------------------


@sanitized
@pytest.mark.parametrize("name", sorted(LOOPS))
def test_memory_stops_growing(name):
    out = run_python(__file__, name, timeout=600, cwd=HERE)
    assert out.returncode == 0, out.stderr[-3000:]
    samples = json.loads(out.stdout.strip().splitlines()[-1])
    assert len(samples) == ROUNDS
    middle = max(samples[ROUNDS // 2 - 2:ROUNDS // 2 + 1])
    late = max(samples[-3:])
    assert late - middle <= MARGIN_KB, f"RSS per round (KB): {samples}"


def established_to(port):
    """Connections from this machine to 127.0.0.1:`port` that are still open."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            remote, state = fields[2], fields[3]
            n += state == "01" and int(remote.split(":")[1], 16) == port
    return n


async def outcome(client, fault, stream):
    """The texts of the errors a request with `fault` ends with (empty for a clean result)."""
    try:
        if not stream:
            await client.complete(messages(fault))
            return []
        it = await client.complete_stream(messages(fault))
    except RuntimeError as e:
        return [str(e)]
    errors = []
    while True:
        try:
            await it.__anext__()
        except StopAsyncIteration:
            return errors
        except RuntimeError as e:
            errors.append(str(e))


async def test_random_faults_each_end_with_their_own_error():
    from brasswick import AsyncWickClient
    from fault_server import EXPECTED, PLAIN_FAULTS, STREAM_FAULTS, serve_in_child

    rng = random.Random(7)
    cases = [(f, False) for f in ("ok",) + PLAIN_FAULTS] + [(f, True) for f in
                                                            ("ok",) + STREAM_FAULTS]
    cases = [rng.choice(cases) for _ in range(200)]
    # The server runs in a process of its own so that it never waits for this one's
    # interpreter lock: every request that is not meant to stall ends well within the limit.
    with serve_in_child() as base_url:
        client = AsyncWickClient(api_key="k", base_url=base_url, timeout=5)
        results = await asyncio.wait_for(
            asyncio.gather(*(outcome(client, f, s) for f, s in cases)), 120)
    wrong = []
    for (fault, stream), errors in zip(cases, results):
        expected = EXPECTED[fault]
        if expected is None:
            ok = errors == []
        else:  # a stream may report more after the fault, never something else first
            ok = bool(errors) and errors[0].startswith(expected)
        if not ok:
            wrong.append((fault, stream, errors))
    assert wrong == []


class TestPooledConnections:
    async def test_a_freed_client_closes_its_connections(self, fake_server):
        from brasswick import AsyncWickClient

        clients = [AsyncWickClient(api_key="k", base_url=fake_server.base_url)
                   for _ in range(20)]
        await asyncio.gather(*(c.complete([{"role": "user", "content": "hi"}])
                               for c in clients))
        assert established_to(fake_server.port) == 20  # kept for reuse while the clients live
        del clients
        gc.collect()
        assert await until(lambda: established_to(fake_server.port) == 0)

    async def test_idle_connections_after_a_burst_are_bounded(self, fake_server):
        from brasswick import AsyncWickClient
        from fake_server import completion_reply

        reply = completion_reply("hi")
        reply.delay = 0.3  # every request of the burst needs a connection of its own
        fake_server.respond(reply)
        client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        await asyncio.gather(*(client.complete([{"role": "user", "content": "hi"}])
                               for _ in range(400)))
        assert fake_server.connections == 400
        assert await until(lambda: established_to(fake_server.port) <= 256)
        await client.complete([{"role": "user", "content": "hi"}])
        assert fake_server.connections == 400  # the kept ones are reused


if __name__ == "__main__":
    child_main(sys.argv[1])
