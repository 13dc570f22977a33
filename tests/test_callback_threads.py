"""Where Python callbacks run: tools and hooks run off the runtime's I/O threads, so they may
block, wait for the model through either client, or sleep, without stalling other traffic."""
import asyncio
import json
import threading

import pytest

from brasswick import (
    AsyncWickClient,
    HookManager,
    HookResult,
    ToolCallingAgent,
    ToolRegistry,
    WickClient,
    create_tool,
)
from fake_server import Gate, completion, sse_reply, stream_lines, tool_call

KEY = "sk-test"
LIVENESS = 60  # only reached when something hangs


def thread_name():
    """The kernel's name of the calling thread (the runtime names its own threads)."""
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


def agent_replies(req):
    """A model that asks for the `ask` tool once, then answers with what the tool returned;
    requests without tools (the tool's own) get a plain answer."""
    body = req.json()
    if "tools" not in body:
        return completion("inner answer")
    answered = [m["content"] for m in body["messages"] if m["role"] == "tool"]
    if answered:
        return completion("final: " + str(json.loads(answered[-1])))
    return completion(None, tool_calls=[tool_call("c1", "ask", "{}")])


def agent_with(fake_server, tool, hooks=None):
    reg = ToolRegistry()
    reg.register(create_tool("ask", "asks the model", {}, tool))
    client = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)
    return ToolCallingAgent(client, reg, hooks=hooks)


async def test_concurrent_agents_whose_tool_uses_the_blocking_client(fake_server):
    fake_server.respond(agent_replies)
    blocking = WickClient(api_key=KEY, base_url=fake_server.base_url)
    seen_threads = set()

    def ask(args):
        seen_threads.add(thread_name())
        reply = blocking.complete([{"role": "user", "content": "inner"}])
        return reply["choices"][0]["message"]["content"]

    agents = [agent_with(fake_server, ask) for _ in range(8)]
    results = await asyncio.wait_for(asyncio.gather(*(a.run("go") for a in agents)), LIVENESS)
    assert results == ["final: inner answer"] * 8
    assert seen_threads == {"bw-blocking"}


async def test_tool_may_use_the_async_client_on_the_callers_loop(fake_server):
    fake_server.respond(agent_replies)
    loop = asyncio.get_running_loop()
    inner = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)

    async def on_loop():
        return await inner.complete([{"role": "user", "content": "inner"}])

    def ask(args):
        fut = asyncio.run_coroutine_threadsafe(on_loop(), loop)
        return fut.result(LIVENESS)["choices"][0]["message"]["content"]

    result = await asyncio.wait_for(agent_with(fake_server, ask).run("go"), LIVENESS)
    assert result == "final: inner answer"


async def test_hooks_run_on_the_blocking_pool(fake_server):
    fake_server.respond(agent_replies)
    where = set()

    def hook(ctx):
        where.add(thread_name())
        return HookResult.continue_()

    hooks = HookManager()
    hooks.register("where", hook)
    agent = agent_with(fake_server, lambda args: "ok", hooks=hooks)
    assert await asyncio.wait_for(agent.run("go"), LIVENESS) == "final: ok"
    assert where == {"bw-blocking"}


async def test_traffic_flows_while_tools_block(fake_server):
    """Two tools blocked at once (more than enough to occupy every I/O thread of a 2-core
    machine under the old design) must not stop a third request or a running stream."""
    release = threading.Event()
    inside = threading.Semaphore(0)

    def ask(args):
        inside.release()
        assert release.wait(LIVENESS)
        return "slept"

    fake_server.respond(agent_replies)
    runs = [asyncio.ensure_future(agent_with(fake_server, ask).run("go")) for _ in range(2)]
    for _ in range(2):
        assert await asyncio.to_thread(inside.acquire, timeout=LIVENESS)

    client = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)
    gate = Gate()
    lines = stream_lines(["one", "two"])
    fake_server.respond(sse_reply(lines[:2] + [gate] + lines[2:]), path="/chat/completions",
                        times=1)
    stream = await asyncio.wait_for(client.complete_stream([{"role": "user", "content": "s"}]),
                                    LIVENESS)
    first = await asyncio.wait_for(stream.__anext__(), LIVENESS)
    fake_server.respond(completion("third"), path="/chat/completions", times=1)
    third = await asyncio.wait_for(client.complete([{"role": "user", "content": "3"}]), LIVENESS)
    gate.set()
    rest = [c async for c in stream]
    # All of it arrived while both tools were still blocked.
    assert not release.is_set() and not any(r.done() for r in runs)
    assert third["choices"][0]["message"]["content"] == "third"
    contents = [c["choices"][0]["delta"].get("content") for c in [first, *rest]]
    assert "one" in contents and "two" in contents

    release.set()
    assert await asyncio.wait_for(asyncio.gather(*runs), LIVENESS) == ["final: slept"] * 2


async def test_cancelling_a_run_while_its_tool_blocks(fake_server):
    release = threading.Event()
    entered = threading.Event()

    def ask(args):
        entered.set()
        release.wait(LIVENESS)
        return "late"

    fake_server.respond(agent_replies)
    agent = agent_with(fake_server, ask)
    run = asyncio.ensure_future(agent.run("go"))
    assert await asyncio.to_thread(entered.wait, LIVENESS)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    release.set()
    # The run ends once its tool has returned; the agent is then free for the next one.
    agent.reset()
    entered.clear()
    assert await asyncio.wait_for(agent.run("again"), LIVENESS) == "final: late"
