"""Reference cycles through native objects are found and freed by the cycle collector.

Each case builds a cycle that runs through a native object's Python references (a callable
that refers back to its holder), drops every outside reference, and checks through a weak
reference to the callable that gc.collect() freed it.
"""
import asyncio
import gc
import weakref

import pytest

from brasswick import (AsyncWickClient, HookManager, ToolCallingAgent, ToolExecutor,
                       ToolRegistry, create_tool)
from fake_server import Gate, sse_reply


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


def test_hook_shared_with_a_live_agent_survives():
    hooks = HookManager()
    seen = []
    hooks.register("h", lambda ctx: seen.append(ctx) or None)
    agent = ToolCallingAgent(AsyncWickClient(api_key="k", base_url="http://127.0.0.1:9"),
                             ToolRegistry(), hooks=hooks)
    del hooks
    gc.collect()
    assert agent is not None and seen == []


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
