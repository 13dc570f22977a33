"""Reference cycles through native objects are found and freed by the cycle collector.

Each case builds a cycle that runs through a native object's Python references (a callable
that refers back to its holder), drops every outside reference, and checks through a weak
reference to the callable that gc.collect() freed it.
"""
import asyncio
import gc
import threading
import weakref

import pytest

from brasswick import (AsyncWickClient, HookManager, HookResult, ToolCallingAgent, ToolExecutor,
                       ToolRegistry, create_tool)
from fake_server import Gate, completion, sse_reply, tool_call


class Box:
    """Something a callable can close over and point back through."""


def make_callable(box):
    def func(arg):
        return box
    return func


def collected(build):
    """Builds a cycle with build(box, func) (which returns nothing the caller keeps) and tells
    whether the cycle was freed by the collector (and not by reference counting alone)."""
    box = Box()
    func = make_callable(box)
    ref = weakref.ref(func)
    build(box, func)
    del box, func
    gc.collect()
    return ref() is None


def tool_cycle(box, func):
    box.tool = create_tool("t", "", {}, func)


def registry_cycle(box, func):
    box.registry = ToolRegistry()
    box.registry.register(create_tool("t", "", {}, func))


def executor_cycle(box, func):
    registry = ToolRegistry()
    registry.register(create_tool("t", "", {}, func))
    box.executor = ToolExecutor(registry)


def result_cycle(box, func):
    registry = ToolRegistry()
    registry.register(create_tool("t", "", {}, lambda args: {"k": 1}))
    result = ToolExecutor(registry).execute("t", {})
    result.result["back"] = box
    box.result = result
    box.func = func


def hook_cycle(box, func):
    box.hooks = HookManager()
    box.hooks.register("h", func)


def agent_tool_cycle(box, func):
    registry = ToolRegistry()
    registry.register(create_tool("t", "", {}, func))
    box.agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url="http://127.0.0.1:9"),
                                 registry)


def agent_hook_cycle(box, func):
    hooks = HookManager()
    hooks.register("h", func)
    box.agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url="http://127.0.0.1:9"),
                                 ToolRegistry(), hooks=hooks)


@pytest.mark.parametrize("build", [tool_cycle, registry_cycle, executor_cycle, result_cycle,
                                   hook_cycle, agent_tool_cycle, agent_hook_cycle])
def test_cycle_is_collected(build):
    assert collected(build)


def test_shared_owner_keeps_the_callable():
    """A cycle member still referenced from outside is not freed, and a holder that shares a
    tool with it keeps working after a collection."""
    box = Box()
    func = make_callable(box)
    box.registry = ToolRegistry()
    box.registry.register(create_tool("t", "", {}, func))
    executor = ToolExecutor(box.registry)
    ref = weakref.ref(func)
    del box, func
    gc.collect()
    # The executor has its own reference, which is no cycle edge of the collected registry.
    assert ref() is not None
    assert executor.execute("t", {}).success


async def test_hook_in_a_cycle_with_its_manager_still_runs_for_a_live_agent(fake_server):
    hooks = HookManager()
    seen = []

    def hook(ctx, hooks=hooks):  # manager -> hook -> manager
        seen.append(str(ctx.event))
        return HookResult.continue_()

    hooks.register("h", hook)
    agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                             ToolRegistry(), hooks=hooks)
    del hooks, hook
    gc.collect()
    assert await agent.run("hi") == "Hello!"
    assert seen[0] == "before_agent_start"


async def test_cycle_through_a_running_agent_is_kept_until_the_run_ends(fake_server):
    """agent -> tool -> box -> agent, dropped while the run is inside the tool: the collector
    must leave the run's tool alone, and free the cycle once the run is over."""
    fake_server.script(
        completion(None, tool_calls=[tool_call("c1", "t", "{}")]), completion("done"),
        path="/chat/completions")
    entered, release = threading.Event(), threading.Event()
    box = Box()

    def tool(args, box=box):
        entered.set()
        release.wait(30)
        return "ok"

    registry = ToolRegistry()
    registry.register(create_tool("t", "", {}, tool))
    box.agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                                 registry)
    run = asyncio.ensure_future(box.agent.run("go"))
    assert await asyncio.to_thread(entered.wait, 30)
    ref = weakref.ref(box)
    del box, tool, registry
    gc.collect()
    release.set()
    assert await asyncio.wait_for(run, 30) == "done"
    assert fake_server.requests[-1].json()["messages"][-1]["content"] == '"ok"'
    del run
    for _ in range(100):  # the run's last references go on the main thread, soon after
        gc.collect()
        if ref() is None:
            break
        await asyncio.sleep(0.01)
    assert ref() is None


async def read_all(stream):
    async for _ in stream:
        pass


@pytest.mark.parametrize("start_reading", [
    lambda stream: asyncio.ensure_future(read_all(stream)),
    lambda stream: asyncio.ensure_future(stream.__anext__()),
], ids=["async_for", "anext"])
async def test_task_waiting_on_an_unreachable_stream_is_collected(fake_server, start_reading):
    """The task and the stream refer to each other only through the wait's future; once both
    are unreachable the collector frees them, and freeing the stream closes its connection."""
    more = Gate()
    fake_server.respond(sse_reply([more, 'data: {"never": "sent"}']))
    client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
    stream = await client.complete_stream([{"role": "user", "content": "hi"}])
    task = start_reading(stream)
    await asyncio.sleep(0)  # the task starts waiting for the held-back event
    ref = weakref.ref(task)
    del task, stream
    gc.collect()
    assert ref() is None
    assert await asyncio.to_thread(fake_server.wait_for, lambda: fake_server.disconnects == 1)
