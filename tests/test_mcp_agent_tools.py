"""An MCP server's tools as tools of a ToolRegistry, used by an agent, over all three
transports against a server built with the `mcp` package."""

import asyncio
import os
import signal

import pytest

from brasswick import (
    AsyncWickClient,
    HookManager,
    McpHttpServer,
    McpServerConfig,
    McpSseServer,
    McpStdioServer,
    ToolCallingAgent,
    ToolExecutor,
    ToolRegistry,
    create_tool,
)
from fake_server import completion, tool_call
from mcp_support import HERE, no_leaked_children, peer_python, peer_web_servers  # noqa: F401

PEER_PYTHON = peer_python()
SCRIPT = os.path.join(HERE, "mcp_agent_server.py")
TOOL_NAMES = ["add", "fail", "book", "picture", "slow"]
pytestmark = [pytest.mark.skipif(not PEER_PYTHON, reason="needs the mcp package"),
              pytest.mark.usefixtures("no_leaked_children")]


@pytest.fixture(scope="module")
def peer_web():
    """The server over SSE and over streamable HTTP: {"sse": url, "http": url}."""
    with peer_web_servers(PEER_PYTHON, SCRIPT) as urls:
        yield urls


def connection(kind, peer_web, timeout=20):
    if kind == "stdio":
        config = McpServerConfig.stdio("calc", PEER_PYTHON).with_args([SCRIPT, "stdio"])
        return McpStdioServer(config.with_timeout_secs(timeout))
    if kind == "sse":
        return McpSseServer(McpServerConfig.sse("calc", peer_web["sse"]).with_timeout_secs(timeout))
    return McpHttpServer(McpServerConfig.http("calc", peer_web["http"]).with_timeout_secs(timeout))


def asks(*calls):
    """A model reply asking for tool calls: (id, name, arguments) each."""
    return completion(None, tool_calls=[tool_call(i, n, a) for i, n, a in calls])


def tool_messages(fake_server):
    bodies = [r.json() for r in fake_server.requests if r.path.endswith("/chat/completions")]
    return [m for m in bodies[-1]["messages"] if m["role"] == "tool"]


KINDS = ["stdio", "sse", "http"]


@pytest.mark.parametrize("kind", KINDS)
class TestAdapter:
    async def test_registered_tools_run_through_the_server(self, kind, peer_web):
        server = connection(kind, peer_web)
        await server.connect()
        try:
            registry = ToolRegistry()
            assert await registry.register_mcp_tools(server, prefix="calc_") == [
                "calc_" + n for n in TOOL_NAMES]
            defs = {d["function"]["name"]: d["function"] for d in registry.definitions()}
            assert defs["calc_add"]["description"] == "Add two integers."
            assert defs["calc_add"]["parameters"]["required"] == ["a", "b"]
            assert set(defs["calc_add"]["parameters"]["properties"]) == {"a", "b"}

            executor = ToolExecutor(registry)
            added = executor.execute_with_id("c1", "calc_add", {"a": 2, "b": 40})
            assert (added.success, added.result, added.tool_call_id) == (True, "42", "c1")
            assert isinstance(added.execution_time_ms, int)
            failed = executor.execute("calc_fail", {"reason": "nope"})
            assert not failed.success and "nope" in failed.error
            assert failed.to_message_content().startswith('{"error": ')
            mixed = executor.execute("calc_picture", {})
            assert mixed.result == ["a dot", {"type": "image", "data": "iVBORw0KGgo=",
                                              "mimeType": "image/png"}]
            # The server's own schema is checked before anything is sent.
            invalid = executor.execute("calc_add", {"a": "two", "b": 1})
            assert invalid.error.startswith("Invalid arguments: ")
        finally:
            await server.disconnect()

    async def test_agent_uses_the_tools(self, kind, peer_web, fake_server):
        server = connection(kind, peer_web)
        await server.connect()
        seen = []
        hooks = HookManager()
        hooks.register("watch", lambda ctx: seen.append(ctx.get_str("tool")))
        try:
            registry = ToolRegistry()
            registry.register(create_tool("local", "A Python tool", {"type": "object"},
                                          lambda a: "local ok"))
            await registry.register_mcp_tools(server)
            fake_server.script(asks(("c1", "add", {"a": 2, "b": 40}),
                                    ("c2", "fail", {"reason": "bad day"}),
                                    ("c3", "local", {})),
                               completion("The answer is 42."))
            client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
            agent = ToolCallingAgent(client, registry, hooks=hooks)
            assert await agent.run("add 2 and 40") == "The answer is 42."
            answers = tool_messages(fake_server)
            assert [m["tool_call_id"] for m in answers] == ["c1", "c2", "c3"]
            assert answers[0]["content"] == '"42"'
            assert answers[1]["content"].startswith('{"error": ') and "bad day" in answers[1]["content"]
            assert answers[2]["content"] == '"local ok"'
            offered = {t["function"]["name"] for t in fake_server.requests[0].json()["tools"]}
            assert offered == {"local", *TOOL_NAMES}
            # Each call is seen by the tool_call and the tool_result hooks, MCP or local.
            assert [n for n in seen if n] == ["add", "add", "fail", "fail", "local", "local"]
        finally:
            await server.disconnect()


async def test_spans_name_the_server(peer_web, fake_server, caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="brasswick")
    server = connection("stdio", peer_web)
    await server.connect()
    try:
        registry = ToolRegistry()
        await registry.register_mcp_tools(server)
        fake_server.script(asks(("c1", "add", {"a": 1, "b": 2})), completion("3"))
        agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                                 registry)
        assert await agent.run("go") == "3"
        [fields] = [r.fields for r in caplog.records if getattr(r, "span", None) == "mcp.tool_call"]
        assert fields["mcp.tool.name"] == "add" and fields["mcp.server.name"] == "calc"
        assert fields["mcp.tool.result_size_bytes"] == 3
    finally:
        await server.disconnect()


@pytest.mark.parametrize("kind", KINDS)
async def test_cancelling_the_run_cancels_the_request(kind, peer_web, fake_server, tmp_path):
    server = connection(kind, peer_web)
    await server.connect()
    try:
        registry = ToolRegistry()
        await registry.register_mcp_tools(server)
        marker = str(tmp_path / "slow")
        fake_server.script(asks(("c1", "slow", {"marker": marker, "seconds": 30})),
                           completion("done"))
        agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                                 registry)
        run = asyncio.ensure_future(agent.run("go"))
        assert await until(lambda: os.path.exists(marker + ".started"), 20)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        assert await until(lambda: os.path.exists(marker + ".cancelled"), 10)
        # The connection is free again: the lock went with the cancelled call.
        assert await asyncio.wait_for(server.list_tools(), 10) == TOOL_NAMES
    finally:
        await server.disconnect()


@pytest.mark.parametrize("kind", KINDS)
async def test_disconnected_server_gives_a_tool_error(kind, peer_web, fake_server):
    server = connection(kind, peer_web)
    await server.connect()
    registry = ToolRegistry()
    await registry.register_mcp_tools(server)
    await server.disconnect()
    fake_server.script(asks(("c1", "add", {"a": 1, "b": 2})), completion("sorry"))
    agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url), registry)
    assert await asyncio.wait_for(agent.run("go"), 10) == "sorry"
    [answer] = tool_messages(fake_server)
    assert answer["content"] == '{"error": "MCP server \'calc\': Server disconnected"}'


async def test_dead_child_gives_a_tool_error_at_once(peer_web):
    server = connection("stdio", peer_web, timeout=60)
    before = set(_children())
    await server.connect()
    try:
        registry = ToolRegistry()
        await registry.register_mcp_tools(server)
        [pid] = set(_children()) - before
        os.kill(pid, signal.SIGKILL)
        result = await asyncio.wait_for(
            asyncio.to_thread(ToolExecutor(registry).execute, "add", {"a": 1, "b": 2}), 10)
        assert result.error == "MCP server 'calc': Server disconnected"
    finally:
        await server.disconnect()


async def test_schema_references_resolve(peer_web, fake_server):
    server = connection("stdio", peer_web)
    await server.connect()
    try:
        registry = ToolRegistry()
        await registry.register_mcp_tools(server)
        fake_server.script(asks(("c1", "book", {"event": {"title": "Gig", "day": 3}})),
                           completion("ok"))
        agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                                 registry)
        assert await agent.run("book it") == "ok"
        [book] = [t["function"] for t in fake_server.requests[0].json()["tools"]
                  if t["function"]["name"] == "book"]
        ref = book["parameters"]["properties"]["event"]["$ref"]
        assert ref.startswith("#/$defs/")
        assert book["parameters"]["$defs"][ref.rsplit("/", 1)[1]]["required"] == ["title", "day"]
        assert tool_messages(fake_server)[0]["content"] == '"booked Gig on day 3"'
    finally:
        await server.disconnect()


async def test_bad_arguments(peer_web):
    registry = ToolRegistry()
    with pytest.raises(TypeError, match="argument 'server' must be McpStdioServer, McpSseServer "
                                        "or McpHttpServer, not brasswick.ToolRegistry"):
        registry.register_mcp_tools(registry)
    with pytest.raises(TypeError, match="argument 'prefix' must be str"):
        registry.register_mcp_tools(connection("stdio", peer_web), prefix=1)
    with pytest.raises(RuntimeError, match="Server disconnected"):
        await registry.register_mcp_tools(connection("stdio", peer_web))
    assert len(registry) == 0


def _children():
    from mcp_support import child_processes

    return [pid for pid, state in child_processes() if state != "Z"]


async def until(predicate, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        if loop.time() > end:
            return False
        await asyncio.sleep(0.02)
    return True
