"""Cancelling work at arbitrary points (requests, streams, retries, agent runs, MCP requests and
connects) leaves no transfer, socket, thread or child process behind, and what was not
cancelled still gives its normal result."""

import asyncio
import collections
import gc
import os
import random
import subprocess
import sys
import threading
import time

import pytest

from brasswick import (
    AsyncWickClient,
    McpStdioServer,
    RetryConfig,
    ToolCallingAgent,
    ToolRegistry,
    create_tool,
)
from fake_server import (
    Gate,
    completion,
    error_reply,
    json_reply,
    sse_reply,
    stall_reply,
    stream_lines,
    tool_call,
)
from mcp_support import child_processes, stdio_config

MESSAGES = [{"role": "user", "content": "hi"}]
TASKS = 24  # per kind


def resources():
    """Open descriptors, native threads, Python threads and live children of this process."""
    return {
        "fds": len(os.listdir("/proc/self/fd")),
        "native threads": len(os.listdir("/proc/self/task")),
        "python threads": threading.active_count(),
        "children": len(child_processes()),
    }


def blocking_pool_threads():
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().strip() == "bw-blocking"
        except OSError:
            pass  # the thread just ended
    return count


async def quiet():
    """The resources once what earlier work left behind is gone: unreachable objects
    collected and idle callback threads retired (they idle out after 5 s)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + 15
    while True:
        gc.collect()
        if not blocking_pool_threads() or loop.time() > end:
            return resources()
        await asyncio.sleep(0.05)


async def settled(before, timeout=15.0):
    """Waits for the resources to fall back to `before` (tool threads idle out after 5 s)."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while True:
        gc.collect()
        now = resources()
        if now == before or loop.time() > end:
            return now
        await asyncio.sleep(0.05)


def route(seen):
    """The model server's answers, chosen by the requested model (or, for agents, the
    prompt): "req-*" a slow completion, "stream-*" a slow stream, "retry-*" a 500 then a
    completion, "agent-*" a tool call, then (once the tool result is in the conversation) a
    completion; "stall-*" never answers and "hold-*" streams one chunk, then nothing more,
    both until the client goes away, so whatever a cancel leaves behind stays there."""
    def reply(req):
        body = req.json()
        key = body["messages"][0]["content"]
        if not key.startswith("agent-"):
            key = body["model"]
        kind = key.split("-")[0]
        seen[key] += 1
        if kind == "stall":
            return stall_reply()
        if kind == "hold":
            return sse_reply(stream_lines(["a"])[:2] + [Gate()])
        if kind == "stream":
            return sse_reply(stream_lines(list("abcdef")), line_delay=0.015)
        if kind == "retry" and seen[key] == 1:
            return error_reply(500, delay=0.1)
        if kind == "agent" and not any(m.get("role") == "tool" for m in body["messages"]):
            return json_reply(completion(None, tool_calls=[tool_call("c1", "slow", "{}")]),
                              delay=0.05)
        return json_reply(completion("done"), delay=0.1)
    return reply


def slow_tool(_args):
    time.sleep(0.15)
    return "slow"


async def request(client, i, _mcp):
    return (await client.complete(MESSAGES, model=f"req-{i}"))["choices"][0]["message"]["content"]


async def stream(client, i, _mcp, kind="stream"):
    stream = await client.complete_stream(MESSAGES, model=f"{kind}-{i}")
    return "".join([c["choices"][0]["delta"]["content"] or "" async for c in stream])


async def stalled(client, i, _mcp):
    return await client.complete(MESSAGES, model=f"stall-{i}")


async def held_stream(client, i, mcp):
    return await stream(client, i, mcp, kind="hold")


async def retry(client, i, _mcp):
    config = RetryConfig(max_retries=2, initial_delay_ms=50)
    reply = await client.complete_with_retry(MESSAGES, model=f"retry-{i}", retry_config=config)
    return reply["choices"][0]["message"]["content"]


async def agent_run(client, i, _mcp):
    tools = ToolRegistry()
    tools.register(create_tool("slow", "a slow tool", {}, slow_tool))
    return await ToolCallingAgent(client, tools).run(f"agent-{i}")


async def mcp_request(_client, i, mcp):
    reply = await mcp.call_tool("echo", {"text": str(i)})
    return reply["content"][0]["text"]


async def mcp_connect(_client, i, _mcp):
    server = McpStdioServer(stdio_config())
    await server.connect()
    reply = await server.call_tool("echo", {"text": str(i)})
    await server.disconnect()
    return reply["content"][0]["text"]


# operation, and the result it gives when it is not cancelled (None: it never ends by itself)
KINDS = {
    "request": (request, lambda i: "done"),
    "stream": (stream, lambda i: "abcdef"),
    "stalled request": (stalled, None),
    "held stream": (held_stream, None),
    "retry": (retry, lambda i: "done"),
    "agent": (agent_run, lambda i: "done"),
    "mcp request": (mcp_request, str),
    "mcp connect": (mcp_connect, str),
}


async def cancelled_at(delay, coro):
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(delay)
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return asyncio.CancelledError


@pytest.mark.parametrize("kinds", [[k] for k in KINDS] + [list(KINDS)],
                         ids=list(KINDS) + ["all at once"])
async def test_cancelling_anywhere_leaks_nothing(fake_server, kinds):
    seen = collections.Counter()
    fake_server.respond(route(seen), path="/chat/completions")
    # Start the runtime and this loop's completion queue: they live on by design.
    warm = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
    await warm.list_models()
    before = await quiet()

    rng = random.Random(f"cancel {kinds}")
    client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
    mcp = McpStdioServer(stdio_config())
    await mcp.connect()
    jobs, expected = [], []
    for i in range(TASKS * len(kinds)):
        kind = kinds[i % len(kinds)]
        op, result = KINDS[kind]
        # From 0.1 ms to 2 s, evenly on a log scale: early steps of the fast operations and
        # late ones of the slow get their share whatever the machine's load.
        jobs.append(cancelled_at(10 ** rng.uniform(-4, 0.3), op(client, i, mcp)))
        expected.append(result(i) if result else asyncio.CancelledError)
    outcomes = await asyncio.gather(*jobs)
    for outcome, want in zip(outcomes, expected):
        assert outcome in (asyncio.CancelledError, want)
    # Cancelled MCP requests leave the connection usable.
    assert (await mcp.call_tool("echo", {"text": "after"}))["content"][0]["text"] == "after"
    await mcp.disconnect()

    del client, mcp, jobs
    assert await settled(before) == before


async def start_subprocess():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"],
                             close_fds=False)

    async def stop():
        child.kill()
        child.wait()
    return stop


async def start_mcp_server():
    server = McpStdioServer(stdio_config())
    await server.connect()
    return server.disconnect


@pytest.mark.parametrize("start_child", [start_subprocess, start_mcp_server],
                         ids=["subprocess", "mcp server"])
async def test_a_child_started_meanwhile_keeps_no_connection_open(fake_server, start_child):
    fake_server.respond(sse_reply(stream_lines(["a"])[:2] + [Gate()]), path="/chat/completions")
    client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
    stream = await client.complete_stream(MESSAGES)
    await stream.__anext__()
    stop = await start_child()
    try:
        del stream, client
        gc.collect()
        loop = asyncio.get_running_loop()
        end = loop.time() + 5
        while fake_server.disconnects == 0 and loop.time() < end:
            await asyncio.sleep(0.02)
        assert fake_server.disconnects == 1
    finally:
        await stop()
