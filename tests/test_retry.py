import asyncio
import inspect
import threading
import time

import pytest

import brasswick
from brasswick import RetryConfig
from fake_server import completion_reply, error_reply, stall_reply

USER = [{"role": "user", "content": "hi"}]
FAST = RetryConfig(max_retries=2, initial_delay_ms=1)


class TestRetryConfig:
    def test_defaults(self):
        c = RetryConfig()
        assert (c.max_retries, c.initial_delay_ms, c.max_delay_ms, c.backoff_multiplier) == (
            3, 500, 30000, 2.0)
        assert repr(c) == ("RetryConfig(max_retries=3, initial_delay_ms=500, "
                           "max_delay_ms=30000, backoff_multiplier=2)")

    def test_custom_values_are_not_validated(self):
        c = RetryConfig(max_retries=0, initial_delay_ms=0, max_delay_ms=2**64 - 1,
                        backoff_multiplier=0.5)
        assert (c.max_retries, c.initial_delay_ms, c.max_delay_ms, c.backoff_multiplier) == (
            0, 0, 2**64 - 1, 0.5)

    @pytest.mark.parametrize("multiplier, shown", [
        (1.5, "1.5"), (2.0, "2"), (1e20, "100000000000000000000"), (0.1, "0.1")])
    def test_repr_multiplier(self, multiplier, shown):
        assert repr(RetryConfig(backoff_multiplier=multiplier)).endswith(
            f"backoff_multiplier={shown})")

    @pytest.mark.parametrize("kwargs, exc", [
        ({"max_retries": -1}, OverflowError),
        ({"max_retries": 2**32}, OverflowError),
        ({"initial_delay_ms": -1}, OverflowError),
        ({"max_delay_ms": 2**64}, OverflowError),
        ({"max_retries": "3"}, TypeError),
        ({"backoff_multiplier": "2"}, TypeError),
        ({"retries": 3}, TypeError),
    ])
    def test_bad_arguments(self, kwargs, exc):
        with pytest.raises(exc):
            RetryConfig(**kwargs)

    def test_docs(self):
        assert str(inspect.signature(RetryConfig)) == (
            "(max_retries=3, initial_delay_ms=500, max_delay_ms=30000, backoff_multiplier=2.0)")
        assert RetryConfig.__doc__.startswith("Configuration for retry behavior.")
        assert RetryConfig.max_retries.__doc__ == "Get the max retries setting."
        assert RetryConfig.initial_delay_ms.__doc__ == "Get the initial delay in milliseconds."
        assert RetryConfig.max_delay_ms.__doc__ == "Get the max delay in milliseconds."
        assert RetryConfig.backoff_multiplier.__doc__ == "Get the backoff multiplier."
        for cls, summary in [
            (brasswick.WickClient,
             "Create a chat completion with automatic retry on transient errors.\n\n"),
            (brasswick.AsyncWickClient,
             "Create a chat completion with automatic retry on transient errors (async).\n\n"),
        ]:
            method = cls.complete_with_retry
            assert str(inspect.signature(method)) == (
                "(self, /, messages, retry_config=None, model=None, temperature=None, "
                "max_tokens=None)")
            assert method.__doc__.startswith(
                summary + "Automatically retries on rate limits (429), server errors (5xx),\n"
                "network errors, and timeouts.")


@pytest.fixture(params=["blocking", "async"])
def call(request, fake_server):
    """complete_with_retry on one of the two clients, run to completion."""

    def run(*args, base_url=None, **kwargs):
        url = base_url or fake_server.base_url
        if request.param == "blocking":
            c = brasswick.WickClient(api_key="k", base_url=url)
            return c.complete_with_retry(*args, **kwargs)

        async def go():
            c = brasswick.AsyncWickClient(api_key="k", base_url=url)
            return await c.complete_with_retry(*args, **kwargs)

        return asyncio.run(go())

    return run


class TestLoop:
    @pytest.mark.parametrize("status, retried", [
        (429, True), (500, True), (503, True),
        (400, False), (401, False), (404, False), (499, False),
    ])
    def test_which_statuses_are_retried(self, fake_server, call, status, retried):
        fake_server.respond(error_reply(status, "nope"))
        with pytest.raises(RuntimeError) as e:
            call(USER, retry_config=FAST)
        assert len(fake_server.requests) == (3 if retried else 1)
        assert str(e.value).startswith(f"[{status}] ")

    def test_succeeds_after_transient_failures(self, fake_server, call):
        fake_server.script(error_reply(500, "down"), error_reply(429, "busy"),
                           completion_reply("finally"), path="/chat/completions")
        result = call(USER, retry_config=FAST, model="m", temperature=0.5, max_tokens=9)
        assert result["choices"][0]["message"]["content"] == "finally"
        bodies = [r.json() for r in fake_server.requests]
        assert len(bodies) == 3 and all(b == bodies[0] for b in bodies)
        assert (bodies[0]["model"], bodies[0]["temperature"], bodies[0]["max_tokens"]) == (
            "m", 0.5, 9)

    def test_zero_retries_sends_once_and_never_waits(self, fake_server, call):
        fake_server.respond(error_reply(503, "down"))
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^\[503\] down$"):
            call(USER, retry_config=RetryConfig(max_retries=0, initial_delay_ms=20_000))
        assert len(fake_server.requests) == 1
        assert time.monotonic() - start < 10  # a wait after the only attempt would take 20 s

    def test_no_wait_after_the_last_attempt(self, fake_server, call):
        fake_server.respond(error_reply(500, "down"))
        config = RetryConfig(max_retries=1, initial_delay_ms=200, max_delay_ms=20_000,
                             backoff_multiplier=100.0)
        start = time.monotonic()
        with pytest.raises(RuntimeError):
            call(USER, retry_config=config)
        # the second wait would be 20 s
        assert time.monotonic() - start < 10

    def test_waits_grow_by_the_multiplier(self, fake_server, call):
        stamps = []

        def reply(req):
            stamps.append(time.monotonic())
            return error_reply(500, "down")

        fake_server.respond(reply)
        with pytest.raises(RuntimeError):
            call(USER, retry_config=RetryConfig(max_retries=2, initial_delay_ms=100,
                                                backoff_multiplier=3.0))
        assert len(stamps) == 3
        assert stamps[1] - stamps[0] >= 0.1
        assert stamps[2] - stamps[1] >= 0.3

    def test_network_errors_are_retried(self, call):
        with pytest.raises(RuntimeError, match="^Network error: Failed to connect: "):
            call(USER, retry_config=FAST, base_url="http://127.0.0.1:9/v1")

    def test_default_config(self, fake_server, call):
        fake_server.respond(error_reply(400, "bad"))
        with pytest.raises(RuntimeError, match=r"^\[400\] bad$"):
            call(USER)
        assert len(fake_server.requests) == 1

    @pytest.mark.parametrize("kwargs, exc", [
        ({"retry_config": 3}, TypeError),
        ({"retry_config": FAST, "max_tokens": -1}, OverflowError),
    ])
    def test_bad_arguments_send_nothing(self, fake_server, call, kwargs, exc):
        with pytest.raises(exc):
            call(USER, **kwargs)
        with pytest.raises(KeyError):
            call([{"content": "x"}], retry_config=FAST)
        assert fake_server.requests == []


class TestWaiting:
    def test_blocking_wait_releases_the_gil(self, fake_server):
        fake_server.respond(error_reply(500, "down"))
        ticks = 0
        stop = threading.Event()

        def spin():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                time.sleep(0.001)

        thread = threading.Thread(target=spin)
        thread.start()
        try:
            c = brasswick.WickClient(api_key="k", base_url=fake_server.base_url)
            with pytest.raises(RuntimeError):
                c.complete_with_retry(USER, retry_config=RetryConfig(max_retries=1,
                                                                     initial_delay_ms=300))
        finally:
            stop.set()
            thread.join()
        assert ticks > 20

    async def test_cancel_during_a_wait(self, fake_server):
        fake_server.respond(error_reply(500, "down"))
        c = brasswick.AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        task = asyncio.ensure_future(c.complete_with_retry(
            USER, retry_config=RetryConfig(max_retries=3, initial_delay_ms=300)))
        assert await asyncio.to_thread(fake_server.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await asyncio.sleep(0.6)
        assert len(fake_server.requests) == 1

    async def test_cancel_during_a_request(self, fake_server):
        fake_server.respond(stall_reply())
        c = brasswick.AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        task = asyncio.ensure_future(c.complete_with_retry(USER, retry_config=FAST))
        assert await asyncio.to_thread(fake_server.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await asyncio.to_thread(fake_server.wait_for, lambda: fake_server.disconnects == 1)
        await asyncio.sleep(0.2)
        assert len(fake_server.requests) == 1
