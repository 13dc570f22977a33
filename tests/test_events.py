import asyncio
import gc
import textwrap
import time

import pytest

import brasswick
from brasswick import Event, EventBus, EventType
from child import run_python

TYPES = {
    "agent_start": "AgentStart",
    "agent_end": "AgentEnd",
    "agent_step": "AgentStep",
    "agent_error": "AgentError",
    "tool_call": "ToolCall",
    "tool_result": "ToolResult",
    "tool_error": "ToolError",
    "llm_request": "LlmRequest",
    "llm_response": "LlmResponse",
    "llm_error": "LlmError",
    "custom": "Custom",
}


def custom(n):
    return Event.custom("n", n)


async def waiting():
    """One loop turn: a recv() task made just before has run its first step, in which it
    watches the receiver and suspends, so it is waiting now (no timing involved)."""
    await asyncio.sleep(0)


def drain(receiver):
    """Everything waiting on `receiver`, as the payloads of custom events."""
    out = []
    while (event := receiver.try_recv()) is not None:
        out.append(event.data)
    return out


class TestEventRecords:
    @pytest.mark.parametrize("text, debug", TYPES.items())
    def test_type_forms(self, text, debug):
        t = getattr(EventType, text)()
        assert (str(t), repr(t)) == (text, debug)

    @pytest.mark.parametrize(
        "make, type_text, data",
        [
            (lambda: Event(EventType.agent_step()), "agent_step", None),
            (lambda: Event(EventType.agent_step(), None), "agent_step", None),
            (lambda: Event(EventType.llm_request(), {"a": [1, 2.5, None, "x"]}), "llm_request", {"a": [1, 2.5, None, "x"]}),
            (lambda: Event(EventType.llm_error(), "boom"), "llm_error", "boom"),
            (lambda: Event.custom("deploy", {"v": 2}), "custom", {"v": 2}),
            (lambda: Event.tool_call("calc", '{"x":1}'), "tool_call", {"tool": "calc", "arguments": '{"x":1}'}),
            (lambda: Event.tool_result("calc", [3]), "tool_result", {"tool": "calc", "result": [3]}),
            (lambda: Event.tool_error("calc", "bad"), "tool_error", {"tool": "calc", "error": "bad"}),
            (lambda: Event.agent_start("a1"), "agent_start", {"agent_id": "a1"}),
            (lambda: Event.agent_end("a1", {"ok": True}), "agent_end", {"agent_id": "a1", "result": {"ok": True}}),
        ],
    )
    def test_constructors(self, make, type_text, data):
        before = time.time_ns() // 1_000_000
        event = make()
        after = time.time_ns() // 1_000_000
        assert str(event.event_type) == type_text
        assert event.data == data
        assert event.correlation_id is None
        assert before <= event.timestamp <= after
        assert repr(event) == f"Event(type={type_text}, timestamp={event.timestamp})"

    def test_data_is_a_fresh_copy(self):
        event = Event.custom("deploy", {"v": [1]})
        event.data["v"].append(2)
        assert event.data == {"v": [1]}

    @pytest.mark.parametrize(
        "call",
        [
            lambda: Event("tool_call"),
            lambda: Event(EventType.custom(), {1: "x"}),
            lambda: Event.tool_call("calc", 1),
            lambda: Event.custom(1, {}),
            lambda: EventType(),
        ],
    )
    def test_refused(self, call):
        with pytest.raises(TypeError):
            call()


class TestBus:
    def test_publishing_to_nobody(self):
        bus = EventBus()
        assert bus.subscriber_count() == 0
        for _ in range(300):
            bus.publish(custom(1))
        bus.publish_batch([])
        bus.publish_batch((custom(2), custom(3)))
        assert bus.subscriber_count() == 0

    def test_receiver_sees_what_follows_its_subscription(self):
        bus = EventBus()
        bus.publish(custom("before"))
        rx = bus.subscribe_all()
        assert rx.try_recv() is None
        bus.publish(custom(1))
        bus.publish_batch([custom(2), Event.tool_call("calc", "{}")])
        got = [rx.try_recv() for _ in range(3)]
        assert [e.data for e in got[:2]] == [1, 2]
        assert repr(got[2].event_type) == "ToolCall"
        assert rx.try_recv() is None

    def test_subscriber_count_tracks_live_all_event_receivers(self):
        bus = EventBus()
        a, b = bus.subscribe_all(), bus.subscribe_all()
        typed = bus.subscribe(EventType.custom())
        assert bus.subscriber_count() == 2
        del a
        assert bus.subscriber_count() == 1
        del b, typed
        assert bus.subscriber_count() == 0

    def test_every_receiver_gets_every_event(self):
        bus = EventBus.with_capacity(4)
        fast, slow = bus.subscribe_all(), bus.subscribe_all()
        for n in range(3):
            bus.publish(custom(n))
            assert fast.try_recv().data == n
        assert drain(slow) == [0, 1, 2]

    def test_typed_receiver_gets_its_type_only(self):
        bus = EventBus()
        tools = bus.subscribe(EventType.tool_call())
        everything = bus.subscribe_all()
        bus.publish_batch([Event.tool_call("a", "{}"), custom(1), Event.tool_error("a", "x"), Event.tool_call("b", "{}")])
        assert [e.data["tool"] for e in iter(tools.try_recv, None)] == ["a", "b"]
        assert len(drain(everything)) == 4

    @pytest.mark.parametrize("capacity, published, kept", [(1, 3, [2]), (2, 5, [3, 4]), (3, 3, [0, 1, 2])])
    def test_lagging_receiver_loses_the_oldest(self, capacity, published, kept):
        bus = EventBus.with_capacity(capacity)
        rx = bus.subscribe_all()
        for n in range(published):
            bus.publish(custom(n))
        assert drain(rx) == kept
        bus.publish(custom("next"))
        assert drain(rx) == ["next"]

    def test_events_are_copies(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        event = Event.custom("n", {"v": 1})
        bus.publish(event)
        bus.publish(event)
        first, second = rx.try_recv(), rx.try_recv()
        assert first is not event and first is not second
        assert first.timestamp == event.timestamp == second.timestamp

    def test_receiver_outlives_its_bus(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        bus.publish(custom(1))
        del bus
        gc.collect()
        assert drain(rx) == [1]

    @pytest.mark.parametrize(
        "call, exc",
        [
            (lambda: EventBus.with_capacity(0), ValueError),
            (lambda: EventBus.with_capacity(-1), OverflowError),
            (lambda: EventBus().publish("event"), TypeError),
            (lambda: EventBus().publish_batch("ab"), TypeError),
            (lambda: EventBus().subscribe("custom"), TypeError),
        ],
    )
    def test_refused(self, call, exc):
        with pytest.raises(exc):
            call()

    def test_bad_batch_publishes_nothing(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        with pytest.raises(TypeError, match="item 1"):
            bus.publish_batch([custom(1), "two", custom(3)])
        assert rx.try_recv() is None

    def test_huge_capacity_costs_nothing_up_front(self):
        bus = EventBus.with_capacity(2**62)
        rx = bus.subscribe_all()
        bus.publish(custom(1))
        assert drain(rx) == [1]

    def test_receiver_class_is_not_listed(self):
        rx = EventBus().subscribe_all()
        assert type(rx).__name__ == "EventReceiver"
        assert not hasattr(brasswick, "EventReceiver")
        with pytest.raises(TypeError):
            type(rx)()


class TestAsyncRecv:
    async def test_recv_waiting_event(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        bus.publish(custom(1))
        assert (await rx.recv()).data == 1

    async def test_recv_waits_for_publish(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        pending = asyncio.ensure_future(rx.recv())
        await waiting()
        assert not pending.done()
        bus.publish(custom("late"))
        assert (await pending).data == "late"

    async def test_recv_from_another_thread(self):
        bus = EventBus()
        rx = bus.subscribe(EventType.custom())
        pending = asyncio.ensure_future(rx.recv())
        await asyncio.to_thread(bus.publish, custom(7))
        assert (await pending).data == 7

    async def test_cancelled_recv_loses_nothing(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        pending = asyncio.ensure_future(rx.recv())
        await waiting()
        pending.cancel()
        # Published before the cancellation reaches the waiting task: the wait must not take it.
        bus.publish(custom(1))
        with pytest.raises(asyncio.CancelledError):
            await pending
        bus.publish(custom(2))
        # A hang guard only: a lost event would leave this waiting forever.
        got = [(await asyncio.wait_for(rx.recv(), 30)).data for _ in range(2)]
        assert got == [1, 2]
        assert rx.try_recv() is None

    async def test_recv_raises_once_the_bus_is_gone(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        bus.publish(custom(1))
        pending = asyncio.ensure_future(rx.recv())
        del bus
        gc.collect()
        assert (await pending).data == 1
        with pytest.raises(RuntimeError, match="event bus closed"):
            await rx.recv()

    async def test_waiter_wakes_when_the_bus_goes(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        pending = asyncio.ensure_future(rx.recv())
        await waiting()
        del bus
        gc.collect()
        with pytest.raises(RuntimeError, match="event bus closed"):
            await pending

    async def test_many_waiters_each_get_one(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        waiters = [asyncio.ensure_future(rx.recv()) for _ in range(3)]
        await waiting()
        bus.publish_batch([custom(n) for n in range(3)])
        got = await asyncio.gather(*waiters)
        assert sorted(e.data for e in got) == [0, 1, 2]

    async def test_async_iteration_ends_with_the_bus(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        bus.publish_batch([custom(n) for n in range(3)])
        del bus
        gc.collect()
        assert [event.data async for event in rx] == [0, 1, 2]


def leave_unawaited(rx):
    async def main():
        rx.recv()  # made, never awaited

    asyncio.run(main())


def leave_to_shutdown(rx):
    async def main():
        # asyncio.wait leaves the wait running; asyncio.run's shutdown cancels it.
        await asyncio.wait([asyncio.ensure_future(rx.recv())], timeout=0.01)

    asyncio.run(main())


def leave_on_closed_loop(rx):
    async def consume():
        return await rx.recv()

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)  # "Task was destroyed but it is pending"
    task = loop.create_task(consume())
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()  # the task stays pending for ever: its wait is orphaned
    del task


class TestNothingLost:
    """An event leaves a receiver only through a wait that completes."""

    @pytest.mark.parametrize("leave", [leave_unawaited, leave_to_shutdown, leave_on_closed_loop])
    def test_abandoned_wait_takes_nothing_and_blocks_nothing(self, leave):
        bus = EventBus()
        rx = bus.subscribe_all()
        leave(rx)
        bus.publish(custom(1))
        bus.publish(custom(2))
        assert rx.try_recv().data == 1

        async def next_event():
            return (await asyncio.wait_for(rx.recv(), 30)).data

        assert asyncio.run(next_event()) == 2
        del rx
        gc.collect()
        assert bus.subscriber_count() == 0

    async def test_timed_out_waits_lose_nothing(self):
        bus = EventBus()
        rx = bus.subscribe_all()
        total = 3000

        def produce():
            for n in range(total):
                bus.publish(custom(n))
                if n % 3 == 0:
                    time.sleep(0.0003)

        producer = asyncio.ensure_future(asyncio.to_thread(produce))
        got = []
        deadline = time.monotonic() + 60
        while len(got) < total and time.monotonic() < deadline:
            try:
                got.append((await asyncio.wait_for(rx.recv(), 0.0005)).data)
            except TimeoutError:
                pass
        await producer
        got += drain(rx)
        assert got == list(range(total))

    def test_consumer_cancelled_by_shutdown_loses_nothing(self):
        # Each round is a fresh loop: the shutdown's cancellation races the publishes.
        script = textwrap.dedent("""
            import asyncio
            from brasswick import Event, EventBus

            for round in range(200):
                bus = EventBus()
                rx = bus.subscribe_all()
                got = []

                async def consume():
                    while True:
                        got.append((await rx.recv()).data)

                async def main():
                    asyncio.create_task(consume())
                    for n in range(round % 4):
                        await asyncio.sleep(0)
                        bus.publish(Event.custom("n", n))

                asyncio.run(main())
                bus.publish(Event.custom("n", "after"))
                while (event := rx.try_recv()) is not None:
                    got.append(event.data)
                expected = list(range(round % 4)) + ["after"]
                assert got == expected, (round, got)
            print("ok")
        """)
        proc = run_python(code=script, timeout=300)
        assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
