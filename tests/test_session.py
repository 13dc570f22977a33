import asyncio
import inspect
import threading
import uuid

import pytest

import brasswick
from brasswick import Session, SessionMessage, SessionStore
from redis_support import RedisServer


@pytest.fixture(scope="module")
def redis_server():
    with RedisServer() as server:
        yield server


@pytest.fixture(params=["memory", "redis"])
def new_store(request):
    """Makes an empty store with a map of its own: in memory, or in Redis under a fresh key
    prefix. The behaviour tests run against both."""
    if request.param == "memory":
        return SessionStore
    url = request.getfixturevalue("redis_server").url()
    return lambda: SessionStore.redis(url, key_prefix=f"t-{uuid.uuid4().hex}:")


class TestSurface:
    def test_docstrings_and_signatures(self):
        assert Session.__doc__ == "Session for maintaining conversation state."
        assert str(inspect.signature(Session)) == "(id)"
        assert SessionStore.__doc__ == "Session store for managing multiple sessions."
        assert str(inspect.signature(SessionStore)) == "()"
        assert SessionMessage.__doc__ == "Session message in a conversation."
        assert str(inspect.signature(SessionMessage.assistant)) == "(content, agent=None)"
        assert str(inspect.signature(SessionStore.with_default_ttl_secs)) == "(self, /, secs)"
        assert SessionStore.create.__doc__ == "Create a new session."
        assert Session.id.__doc__ == "Get the session ID."
        assert SessionMessage.agent.__doc__ == "Get the agent name (if any)."

    def test_message_has_no_constructor(self):
        with pytest.raises(TypeError):
            SessionMessage()

    @pytest.mark.parametrize(
        "content, shown",
        [
            ("hi", "hi"),
            ("x" * 50, "x" * 50),
            ("x" * 60, "x" * 50 + "..."),
            # byte 50 falls inside a two-byte character: cut before it
            ("x" * 49 + "é" + "y", "x" * 49 + "..."),
        ],
    )
    def test_message_repr(self, content, shown):
        assert repr(SessionMessage.user(content)) == f"SessionMessage(role='user', content='{shown}')"

    def test_reprs(self):
        s = Session("abc")
        s.add_message(SessionMessage.system("x"))
        assert repr(s) == "Session(id='abc', messages=1)"
        assert repr(SessionStore()) == "SessionStore()"

    @pytest.mark.parametrize(
        "call",
        [
            lambda: Session(1),
            lambda: SessionMessage.user(None),
            lambda: SessionMessage.assistant("x", agent=3),
            lambda: Session("a").add_message("not a message"),
            lambda: SessionStore().with_default_ttl_secs("10"),
            lambda: SessionStore().with_default_ttl_secs(1.5),
        ],
    )
    def test_wrong_types(self, call):
        with pytest.raises(TypeError):
            call()

    def test_ttl_out_of_range(self):
        with pytest.raises(OverflowError):
            SessionStore().with_default_ttl_secs(2**63)


class TestSessionValue:
    def test_messages_and_history_copies(self):
        s = Session("a")
        assert s.id == "a" and s.history == [] and not s.is_expired()
        s.add_message(SessionMessage.user("u"))
        s.add_message(SessionMessage.assistant("a", agent="bot"))
        roles = [(m.role, m.content, m.agent) for m in s.history]
        assert roles == [("user", "u", None), ("assistant", "a", "bot")]
        s.history.clear()  # a copy: the session keeps its messages
        assert len(s.history) == 2
        s.clear_history()
        assert s.history == []


class TestStore:
    async def test_create_get_update_remove(self, new_store):
        store = new_store()
        s = await store.create("a")
        assert isinstance(s, Session) and s.id == "a"
        s.add_message(SessionMessage.user("hello"))
        # The store keeps its own copy until update.
        assert (await store.get("a")).history == []
        assert await store.update(s) is None
        assert [m.content for m in (await store.get("a")).history] == ["hello"]
        assert await store.get("missing") is None
        removed = await store.remove("a")
        assert removed.id == "a" and len(removed.history) == 1
        assert await store.remove("a") is None
        assert await store.count() == 0

    async def test_create_twice_replaces(self, new_store):
        store = new_store()
        s = await store.create("a")
        s.add_message(SessionMessage.user("x"))
        await store.update(s)
        await store.create("a")
        assert await store.count() == 1
        assert (await store.get("a")).history == []

    async def test_update_adds_unknown_id_and_constructed_sessions_never_expire(self, new_store):
        store = new_store().with_default_ttl_secs(0)
        await store.update(Session("fresh"))
        assert await store.count() == 1
        assert not (await store.get("fresh")).is_expired()
        assert await store.cleanup_expired() == 0

    async def test_no_ttl_never_expires(self, new_store):
        store = new_store()
        await store.create("a")
        assert await store.cleanup_expired() == 0

    @pytest.mark.parametrize("ttl", [0, -5, -(2**63)])
    async def test_expired_at_once_shared_map(self, ttl, new_store):
        first = new_store()
        second = first.with_default_ttl_secs(ttl)
        s = await second.create("gone")
        assert s.is_expired()
        # Visible through both stores until cleaned up.
        assert (await first.get("gone")).is_expired()
        assert await first.count() == 1
        assert await first.cleanup_expired() == 1
        assert await second.count() == 0

    async def test_future_ttl_not_expired(self, new_store):
        s = await new_store().with_default_ttl_secs(3600).create("a")
        assert not s.is_expired()
        s = await new_store().with_default_ttl_secs(2**63 - 1).create("b")
        assert not s.is_expired()


class TestBridge:
    def test_no_running_loop_raises_at_once(self, new_store):
        with pytest.raises(RuntimeError, match="no running event loop"):
            new_store().count()

    def test_conversion_errors_come_before_the_awaitable(self, new_store):
        # Raised at the call, even without a loop.
        with pytest.raises(TypeError):
            new_store().create(42)
        with pytest.raises(TypeError):
            new_store().update("x")

    async def test_many_concurrent_awaits(self, new_store):
        store = new_store()
        created = await asyncio.gather(*(store.create(f"s{i}") for i in range(2000)))
        assert [s.id for s in created] == [f"s{i}" for i in range(2000)]
        results = await asyncio.gather(*(store.get(f"s{i}") for i in range(2000)), store.count())
        assert results[-1] == 2000
        assert all(r.id == f"s{i}" for i, r in enumerate(results[:-1]))

    def test_two_loops_in_two_threads(self, new_store):
        store = new_store()
        errors = []

        def worker(prefix):
            async def run():
                for i in range(300):
                    await store.create(f"{prefix}{i}")
                    assert (await store.get(f"{prefix}{i}")).id == f"{prefix}{i}"

            try:
                asyncio.run(run())
            except BaseException as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(p,)) for p in "ab"]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not errors

        async def total():
            return await store.count()

        assert asyncio.run(total()) == 600

    async def test_cancellation_delivers_nothing(self, new_store):
        loop = asyncio.get_running_loop()
        problems = []
        loop.set_exception_handler(lambda _loop, ctx: problems.append(ctx))
        store = new_store()
        futures = [store.create(f"c{i}") for i in range(200)]
        for f in futures:
            f.cancel()
        # A later create, started after the cancelled ones and taking the same lock: by the
        # time its result reaches this loop, anything they delivered has arrived too.
        assert (await store.create("after")).id == "after"
        assert all(f.cancelled() for f in futures)
        assert not problems

    async def test_awaitable_is_a_future_of_the_running_loop(self, new_store):
        fut = new_store().count()
        assert isinstance(fut, asyncio.Future)
        assert fut.get_loop() is asyncio.get_running_loop()
        assert await fut == 0

    async def test_store_freed_while_work_runs(self, new_store):
        store = new_store()
        pending = [store.create(f"x{i}") for i in range(100)]
        other = store.with_default_ttl_secs(10)
        del store
        assert len(await asyncio.gather(*pending)) == 100
        assert await other.count() == 100

    async def test_context_variables_survive(self):
        import contextvars

        var = contextvars.ContextVar("var", default="unset")

        async def task(value):
            var.set(value)
            await SessionStore().count()
            return var.get()

        assert await asyncio.gather(task("a"), task("b")) == ["a", "b"]


def test_module_surface():
    assert brasswick.__doc__ == "Brasswick - High-performance bindings for LLM completions"
    assert not hasattr(brasswick, "__version__")
