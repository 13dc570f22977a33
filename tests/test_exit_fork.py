"""The two moments every deployed process meets: interpreter exit with daemon threads inside
the module, and fork() after the module has been used (os.fork, multiprocessing's fork and
forkserver start methods). The full exit sweep is bench/exit_sweep.py (make exitsweep)."""

import asyncio
import multiprocessing
import os
import pickle
import signal
import time

import pytest

from brasswick import (
    AgentConfig,
    AsyncWickClient,
    McpStdioServer,
    MetricsCollector,
    ToolCallingAgent,
    ToolRegistry,
    WickClient,
    create_tool,
    init_otel,
)
from child_python import REPRODUCERS, exit_script, run_exit, run_python
from fake_server import FakeServer, completion, sse_reply, stream_lines, tool_call
from mcp_support import stdio_config
from test_otel import OTEL_VARS, Collector, attributes

MSG = [{"role": "user", "content": "hi"}]

# Forking a process that has threads is what this file is about.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


# ---- exit with daemon threads inside ------------------------------------------------------

def assert_clean_exit(proc):
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    for sign in ("terminate called", "Fatal Python error", "Segmentation", "Aborted"):
        assert sign not in proc.stderr


class TestExitWithDaemonThreadInside:
    @pytest.mark.parametrize("name", sorted(REPRODUCERS))
    def test_reproducers(self, name):
        for _ in range(3):
            assert_clean_exit(run_python(REPRODUCERS[name]))

    # One of each kind: a core call without the GIL (hooks, knowledge, chunking, a large
    # vector scan), a Python callback (a tool that sleeps) and a blocking network call.
    @pytest.mark.parametrize("name", ["HookManager.run", "LocalKnowledgeBackend.search", "chunk",
                                      "VectorIndex.search", "Tool.execute",
                                      "WickClient.complete"])
    def test_operation(self, name):
        for _ in range(3):
            proc = run_exit(name)
            assert_clean_exit(proc)
            assert proc.stdout == "ready\n"

    def test_the_exit_program_really_has_threads_inside(self):
        # Without the exit the program would run forever: the threads are busy in the module.
        script = exit_script("hm = brasswick.HookManager()", "len(hm)", linger=60)
        with pytest.raises(Exception, match="timed out"):
            run_python(script, timeout=2)


# ---- fork -----------------------------------------------------------------------------------


def reply(request):
    """Answers a chat request statelessly: a stream when asked for one, the tool's answer
    after a tool message, a tool call when the agent asks for the first time."""
    body = request.json()
    if body.get("stream"):
        return sse_reply(stream_lines(["a", "b"]))
    if body["messages"][-1]["role"] == "tool":
        return completion("5")
    if body.get("tools"):
        return completion(None, tool_calls=[tool_call("c1", "add", {"a": 2, "b": 3})])
    return completion("hello")


@pytest.fixture(scope="module")
def server():
    with FakeServer() as s:
        s.respond(reply, path="/chat/completions")
        yield s


@pytest.fixture(scope="module")
def collector():
    c = Collector()
    yield c
    c.close()


class World:
    """What a forked child finds: clients and an agent made before the fork."""

    def __init__(self, base_url, collector_url):
        self.base_url = base_url
        self.collector_url = collector_url
        self.client = WickClient(api_key="k", base_url=base_url, default_model="m", timeout=10)
        self.aclient = AsyncWickClient(api_key="k", base_url=base_url, default_model="m",
                                       timeout=10)

    def agent(self, name):
        reg = ToolRegistry()
        reg.register(create_tool("add", "adds", {"type": "object"}, lambda a: a["a"] + a["b"]))
        return ToolCallingAgent(self.aclient, reg, config=AgentConfig(name))


async def drain_stream(aclient):
    stream = await aclient.complete_stream(MSG)
    out = []
    async for item in stream:
        out.append(item["choices"][0]["delta"].get("content"))
    return [c for c in out if c]


async def acomplete(world):
    return content(await world.aclient.complete(MSG))


async def run_agent(world, name):
    return await world.agent(name).run("add")


async def mcp_tools():
    server = McpStdioServer(stdio_config())
    await server.connect()
    try:
        return await server.list_tools()
    finally:
        await server.disconnect()


def content(answer):
    return answer["choices"][0]["message"]["content"]


# name -> (run(world, tag), the expected result). `tag` names the process in span names.
SCENARIOS = {
    "blocking": (lambda w, tag: content(w.client.complete(MSG)), "hello"),
    "async": (lambda w, tag: asyncio.run(acomplete(w)), "hello"),
    "stream": (lambda w, tag: asyncio.run(drain_stream(w.aclient)), ["a", "b"]),
    "agent": (lambda w, tag: asyncio.run(run_agent(w, tag)), "5"),
    "mcp": (lambda w, tag: asyncio.run(mcp_tools()), ["echo", "add", "nothing"]),
}

_world = None  # the parent's, inherited by children of the fork start method


def in_child(args):
    """A multiprocessing task: runs one scenario in a pool worker."""
    global _world
    name, base_url, collector_url, tag = args
    if _world is None:  # forkserver: nothing is inherited
        init_otel(endpoint=collector_url)
        _world = World(base_url, collector_url)
    return SCENARIOS[name][0](_world, tag)


def run_forked(fn, timeout=30):
    """Runs ``fn()`` in a child made by os.fork(); returns its result (or raises what it
    raised). A child that does not finish within ``timeout`` fails the test."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                out = ("ok", fn())
            except BaseException as e:  # noqa: BLE001 - reported to the parent
                out = ("error", repr(e))
            with os.fdopen(write_end, "wb") as f:
                pickle.dump(out, f)
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(read_end)
            pytest.fail(f"forked child still running after {timeout} s")
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    assert os.waitstatus_to_exitcode(status) == 0
    kind, value = pickle.loads(data)
    assert kind == "ok", value
    return value


@pytest.fixture
def export_to(collector, monkeypatch):
    """Turns span export on (sent at once) for the test, and off afterwards."""
    for name in OTEL_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OTEL_BSP_SCHEDULE_DELAY", "0")
    init_otel(endpoint=collector.url)
    yield collector
    init_otel(endpoint="")


def agent_spans(collector, agent_name):
    return [s for _, _, s in collector.spans()
            if attributes(s.attributes).get("agent.name") == agent_name]


def wait_for_agent_spans(collector, agent_name, timeout=10.0):
    end = time.monotonic() + timeout
    while not agent_spans(collector, agent_name):
        assert time.monotonic() < end, f"no span of agent {agent_name!r} arrived"
        time.sleep(0.02)


@pytest.mark.parametrize("parent_used", [False, True], ids=["fresh", "used"])
class TestForkedChild:
    @pytest.mark.parametrize("name", sorted(SCENARIOS))
    def test_scenario(self, name, parent_used, server, collector):
        run, expected = SCENARIOS[name]
        world = World(server.base_url, None)
        if parent_used:
            assert run(world, "parent") == expected
        assert run_forked(lambda: run(world, "child")) == expected
        assert run(world, "parent") == expected  # the parent is unaffected

    def test_connections_are_never_shared(self, parent_used, server):
        world = World(server.base_url, None)
        if parent_used:
            content(world.client.complete(MSG))  # leaves a pooled connection in the parent
        before = server.connections
        # The child connects afresh; had it used the parent's pooled connection, the count
        # would not move.
        assert run_forked(lambda: content(world.client.complete(MSG))) == "hello"
        assert server.connections == before + 1
        # The parent's pooled connection survived the child (it was not closed under it).
        before = server.connections
        assert content(world.client.complete(MSG)) == "hello"
        assert server.connections == before + (0 if parent_used else 1)

    def test_parent_request_in_flight_during_the_fork(self, parent_used, server):
        world = World(server.base_url, None)
        if parent_used:
            content(world.client.complete(MSG))

        async def both():
            pending = asyncio.ensure_future(world.aclient.complete(MSG))
            await asyncio.sleep(0)
            child = await asyncio.to_thread(run_forked, lambda: content(world.client.complete(MSG)))
            return child, content(await pending)

        assert asyncio.run(both()) == ("hello", "hello")

    def test_span_export(self, parent_used, server, export_to):
        world = World(server.base_url, export_to.url)
        if parent_used:
            assert asyncio.run(run_agent(world, "before")) == "5"
            wait_for_agent_spans(export_to, "before")
        tag = f"child-{parent_used}"
        # The child exits without flushing: it waits until the spans it made have arrived.
        def child():
            result = asyncio.run(run_agent(world, tag))
            time.sleep(1.0)
            return result
        assert run_forked(child) == "5"
        wait_for_agent_spans(export_to, tag)
        assert asyncio.run(run_agent(world, "after")) == "5"
        wait_for_agent_spans(export_to, "after")


    def test_metrics_export(self, parent_used, export_to, monkeypatch):
        monkeypatch.setenv("OTEL_METRIC_EXPORT_INTERVAL", "50")
        init_otel(endpoint=export_to.url)  # again: the interval is read when export starts
        metrics = MetricsCollector()
        tag = f"fork.{parent_used}"
        if parent_used:
            metrics.increment(f"{tag}.parent", 1)
            export_to.wait_for_metric(f"{tag}.parent", lambda m: True)

        # The parent's export loop ran on the parent's runtime: the child's own carries on
        # from its first recording.
        def child():
            metrics.increment(f"{tag}.child", 7)
            time.sleep(1.0)
        run_forked(child)
        point, _, _ = export_to.wait_for_metric(f"{tag}.child", lambda m: True)
        assert [p.as_int for p in point.sum.data_points] == [7]
        metrics.increment(f"{tag}.after", 2)
        export_to.wait_for_metric(f"{tag}.after", lambda m: True)


@pytest.mark.parametrize("method", ["fork", "forkserver"])
@pytest.mark.parametrize("parent_used", [False, True], ids=["fresh", "used"])
def test_multiprocessing_pool(method, parent_used, server, export_to):
    global _world
    _world = World(server.base_url, export_to.url)
    try:
        if parent_used:
            for name, (run, expected) in SCENARIOS.items():
                assert run(_world, "parent") == expected, name
        tag = f"pool-{method}-{parent_used}"
        ctx = multiprocessing.get_context(method)
        with ctx.Pool(2) as pool:
            tasks = [(name, server.base_url, export_to.url, tag) for name in sorted(SCENARIOS)]
            results = pool.map_async(in_child, tasks).get(60)
            assert results == [SCENARIOS[name][1] for name in sorted(SCENARIOS)]
            # The workers are still alive: their exporters send the agent's spans.
            wait_for_agent_spans(export_to, tag)
    finally:
        _world = None
