"""Results reach the event loop by one path: the loop's eventfd channel, or, for a loop that
cannot watch one, call_soon_threadsafe. Awaitables, streams and event receivers all use it."""
import asyncio
import json
import threading

import pytest

import brasswick
from fake_server import chunk, completion_reply, sse_reply

USER = [{"role": "user", "content": "hi"}]


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch a file descriptor (as the proactor loop cannot)."""

    def add_reader(self, *args, **kwargs):
        raise NotImplementedError


@pytest.fixture(params=["channel", "call_soon_threadsafe"])
def run(request):
    """Runs a coroutine to completion on a fresh loop of each kind."""
    def run_on_loop(coro):
        loop = asyncio.SelectorEventLoop() if request.param == "channel" else NoReaderLoop()
        try:
            return loop.run_until_complete(asyncio.wait_for(coro, 30))
        finally:
            loop.close()
    return run_on_loop


def client(server):
    return brasswick.AsyncWickClient(api_key="k", base_url=server.base_url)


def test_awaitables_resolve(run, fake_server):
    fake_server.respond(completion_reply("done"))

    async def main():
        c = client(fake_server)
        return await asyncio.gather(c.complete(USER), c.complete(USER))

    assert [r["choices"][0]["message"]["content"] for r in run(main())] == ["done", "done"]


def test_streams_wake_their_reader(run, fake_server):
    fake_server.respond(sse_reply(["data: " + json.dumps(chunk(t)) for t in "abc"]))

    async def main():
        stream = await client(fake_server).complete_stream(USER)
        return [c["choices"][0]["delta"]["content"] async for c in stream]

    assert run(main()) == ["a", "b", "c"]


def test_event_receivers_wake_on_a_publish_from_another_thread(run):
    async def main():
        bus = brasswick.EventBus()
        rx = bus.subscribe_all()
        pending = asyncio.ensure_future(rx.recv())
        await asyncio.sleep(0)  # the receive is waiting now
        threading.Thread(target=bus.publish, args=(brasswick.Event.custom("n", 7),)).start()
        return (await pending).data

    assert run(main()) == 7
