"""A waiting stream is woken when its data arrives, whatever else the process is doing: the
wake-up must not depend on a free callback thread or on winning the GIL from a busy loop."""
import asyncio
import threading

from brasswick import AsyncWickClient, ToolCallingAgent, ToolRegistry, create_tool
from fake_server import Gate, completion, sse_reply, stream_lines, tool_call, until

KEY = "sk-test"
LIVENESS = 30  # only reached when a wake-up is lost
# Callbacks run on a shared pool of this many threads; this many blocked callbacks fill it.
POOL_BOUND = 64


async def test_stream_is_served_while_every_callback_thread_is_busy(fake_server):
    gate = Gate()
    lines = stream_lines(["a", "b"])
    release = threading.Event()
    inside = 0
    inside_lock = threading.Lock()

    def reply(req):
        body = req.json()
        if body.get("stream"):
            return sse_reply(lines[:2] + [gate] + lines[2:])
        if any(m["role"] == "tool" for m in body["messages"]):
            return completion("done")
        return completion(None, tool_calls=[tool_call("c1", "hold", "{}")])

    def hold(args):
        nonlocal inside
        with inside_lock:
            inside += 1
        release.wait(LIVENESS)
        return "held"

    fake_server.respond(reply, path="/chat/completions")
    client = AsyncWickClient(api_key=KEY, base_url=fake_server.base_url)
    reg = ToolRegistry()
    reg.register(create_tool("hold", "blocks its thread", {}, hold))
    agents = [asyncio.ensure_future(ToolCallingAgent(client, reg).run("go"))
              for _ in range(POOL_BOUND)]
    try:
        assert await until(lambda: inside == POOL_BOUND, LIVENESS)
        stream = await client.complete_stream([{"role": "user", "content": "hi"}])
        first = await stream.__anext__()
        rest = asyncio.ensure_future(_collect(stream))
        # One loop turn runs the reader's first step, which ends waiting for the data the
        # gate holds back.
        await asyncio.sleep(0)
        assert not rest.done()
        gate.set()
        contents = [c["choices"][0]["delta"]["content"]
                    for c in [first, *await asyncio.wait_for(rest, LIVENESS)]]
        assert contents == [None, "a", "b", None]
    finally:
        release.set()
        await asyncio.gather(*agents, return_exceptions=True)


async def _collect(stream):
    return [chunk async for chunk in stream]
