import _thread
import asyncio
import inspect
import threading

import pytest

import brasswick
from brasswick import RetryConfig
from fake_server import completion_reply, error_reply, stall_reply

USER = [{"role": "user", "content": "hi"}]
FAST = RetryConfig(max_retries=2, initial_delay_ms=1)
ENDLESS_MS = 10**12  # a wait of about 32 years: it never ends while a test runs


def ends(fn):
    """Runs fn() on a daemon thread and returns what it raised. A wait that should not
    happen makes the call endless, and that fails here instead of stalling the suite."""
    raised = []

    def target():
        try:
            fn()
        except BaseException as e:
            raised.append(e)
        else:
            raised.append(None)

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(60)
    assert raised, "the call is still waiting"
    return raised[0]


def models_sent(server):
    return [r.json()["model"] for r in server.requests]


async def reference_loop(server, config):
    """A retry loop on model "reference" that runs to its end against 500 replies. Whatever
    another loop would do after a wait shorter than this whole run (retry, give up) reaches
    the server before this returns: what the server has not seen by then did not happen."""
    client = brasswick.AsyncWickClient(api_key="k", base_url=server.base_url)
    with pytest.raises(RuntimeError, match=r"^\[500\] down$"):
        await client.complete_with_retry(USER, model="reference", retry_config=config)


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
        with pytest.raises(exc) as e:
            RetryConfig(**kwargs)
        if exc is OverflowError:  # the range error names its argument, as type errors do
            assert str(e.value).startswith(f"argument '{next(iter(kwargs))}': ")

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
            # The request options follow, keyword-only (tests/test_chat_options.py).
            assert str(inspect.signature(method)).startswith(
                "(self, /, messages, retry_config=None, model=None, temperature=None, "
                "max_tokens=None, *, ")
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

    @pytest.mark.parametrize("config, attempts", [
        pytest.param(RetryConfig(max_retries=0, initial_delay_ms=ENDLESS_MS), 1,
                     id="zero retries"),
        # A 1 ms wait after the first attempt; the one after the second would be endless.
        pytest.param(RetryConfig(max_retries=1, initial_delay_ms=1, max_delay_ms=2**64 - 1,
                                 backoff_multiplier=float(ENDLESS_MS)), 2, id="one retry"),
    ])
    def test_no_wait_after_the_last_attempt(self, fake_server, call, config, attempts):
        fake_server.respond(error_reply(503, "down"))
        error = ends(lambda: call(USER, retry_config=config))
        assert isinstance(error, RuntimeError) and str(error) == "[503] down"
        assert len(fake_server.requests) == attempts

    async def test_waits_grow_by_the_multiplier(self, fake_server):
        # Waits of 1 ms, then about 32 years: two requests, then a wait that outlasts a whole
        # reference loop with short waits started after the second request.
        fake_server.respond(error_reply(500, "down"))
        config = RetryConfig(max_retries=2, initial_delay_ms=1, max_delay_ms=2**64 - 1,
                             backoff_multiplier=float(ENDLESS_MS))
        client = brasswick.AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        growing = asyncio.ensure_future(
            client.complete_with_retry(USER, model="growing", retry_config=config))
        assert await asyncio.to_thread(fake_server.wait_for_requests, 2)
        await reference_loop(fake_server, FAST)
        assert models_sent(fake_server) == ["growing"] * 2 + ["reference"] * 3
        assert not growing.done()
        growing.cancel()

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
    def test_ctrl_c_ends_a_blocking_wait_that_lets_other_threads_run(self, fake_server, ctrl_c):
        # Only another Python thread can end this wait, and only while the call waits.
        fake_server.respond(error_reply(500, "down"))

        def interrupt_once_answered():
            fake_server.wait_for_requests(1)
            _thread.interrupt_main()

        threading.Thread(target=interrupt_once_answered, daemon=True).start()
        c = brasswick.WickClient(api_key="k", base_url=fake_server.base_url)
        with pytest.raises(KeyboardInterrupt):
            c.complete_with_retry(USER, retry_config=RetryConfig(max_retries=1,
                                                                 initial_delay_ms=ENDLESS_MS))
        assert len(fake_server.requests) == 1

    async def test_cancel_during_a_wait(self, fake_server):
        fake_server.respond(error_reply(500, "down"))
        c = brasswick.AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        task = asyncio.ensure_future(c.complete_with_retry(
            USER, model="cancelled", retry_config=RetryConfig(max_retries=3, initial_delay_ms=50)))
        assert await asyncio.to_thread(fake_server.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await reference_loop(fake_server, RetryConfig(max_retries=1, initial_delay_ms=300))
        assert models_sent(fake_server) == ["cancelled"] + ["reference"] * 2

    async def test_cancel_during_a_request(self, fake_server):
        fake_server.respond(lambda req: stall_reply() if req.json()["model"] == "cancelled"
                            else error_reply(500, "down"))
        c = brasswick.AsyncWickClient(api_key="k", base_url=fake_server.base_url)
        task = asyncio.ensure_future(c.complete_with_retry(USER, model="cancelled",
                                                           retry_config=FAST))
        assert await asyncio.to_thread(fake_server.wait_for_requests, 1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await asyncio.to_thread(fake_server.wait_for, lambda: fake_server.disconnects == 1)
        await reference_loop(fake_server, FAST)
        assert models_sent(fake_server) == ["cancelled"] + ["reference"] * 3
