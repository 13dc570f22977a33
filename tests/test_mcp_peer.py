"""Interoperability with servers built on the `mcp` package, run as separate processes.

The servers need a Python with `mcp` installed: this interpreter when it has it, else the
one named by BRASSWICK_MCP_PYTHON. Without either the tests are skipped.
"""

import os

import pytest

from brasswick import McpHttpServer, McpServerConfig, McpSseServer, McpStdioServer
from child import module_env, run_python
from mcp_support import HERE, no_leaked_children, peer_python, peer_web_servers  # noqa: F401


PEER_PYTHON = peer_python()
SCRIPT = os.path.join(HERE, "mcp_real_server.py")
pytestmark = [pytest.mark.skipif(not PEER_PYTHON, reason="needs the mcp package"),
              pytest.mark.usefixtures("no_leaked_children")]


@pytest.fixture(scope="module")
def peer_web():
    """The peer's SSE and streamable HTTP servers: {"sse": url, "http": url}."""
    with peer_web_servers(PEER_PYTHON, SCRIPT) as urls:
        yield urls


def _connection(kind, peer_web):
    if kind == "stdio":
        return McpStdioServer(McpServerConfig.stdio("peer", PEER_PYTHON).with_args([SCRIPT, "stdio"]))
    if kind == "sse":
        return McpSseServer(McpServerConfig.sse("peer", peer_web["sse"]).with_timeout_secs(20))
    return McpHttpServer(McpServerConfig.http("peer", peer_web["http"]).with_timeout_secs(20))


@pytest.mark.parametrize("kind", ["stdio", "sse", "http"])
async def test_peer_server(kind, peer_web):
    server = _connection(kind, peer_web)
    await server.connect()
    assert server.state.is_connected
    assert await server.list_tools() == ["add", "shout", "fail"]
    defs = {d["name"]: d for d in await server.list_tool_definitions()}
    assert defs["add"]["description"] == "Add two integers."
    assert defs["add"]["inputSchema"]["required"] == ["a", "b"]
    added = await server.call_tool("add", {"a": 2, "b": 40})
    assert added["isError"] is False
    assert added["content"][0]["text"] == "42"
    assert added["structuredContent"] == {"result": 42}
    shouted = await server.call_tool("shout", {"text": "hi"})
    assert shouted["content"] == [{"type": "text", "text": "HI"}]
    failed = await server.call_tool("fail", {"reason": "nope"})
    assert failed["isError"] is True
    # a second connection cycle on the same object
    await server.disconnect()
    await server.connect()
    assert await server.list_tools() == ["add", "shout", "fail"]
    await server.disconnect()
    assert server.state.is_disconnected


def test_agent_example_answers_with_mcp_tools():
    example = os.path.join(os.path.dirname(HERE), "examples", "mcp_agent.py")
    env = module_env({k: v for k, v in os.environ.items()
                      if k not in ("OPENAI_BASE_URL", "BRASSWICK_BASE_URL")},
                     BRASSWICK_MCP_PYTHON=PEER_PYTHON)
    proc = run_python(example, "What is 6 multiply 7?", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["tools: add, multiply", "question: What is 6 multiply 7?",
                                        "answer: The answer is 42."]
