"""SessionStore.redis: what only a store kept in Redis has (URLs, keys and server-side expiry,
several processes, TLS, server faults). The behaviour it shares with the in-memory store is
tested against both in test_session.py."""

import asyncio
import inspect
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from brasswick import Session, SessionMessage, SessionStore
from redis_support import RedisServer, make_ca

GRACE = 86400


@pytest.fixture(scope="module")
def server():
    # Keyspace scans are switched off: the store must work from its own index.
    with RedisServer(extra_args=("--rename-command", "KEYS", "", "--rename-command", "SCAN", "")) as s:
        yield s


def prefix():
    return f"t-{uuid.uuid4().hex}:"


class TestOpening:
    def test_signature(self):
        assert str(inspect.signature(SessionStore.redis)) == (
            "(url, key_prefix='brasswick:', timeout=5.0, expiry_grace_secs=86400)")
        assert repr(SessionStore.redis("redis://h")) == "SessionStore()"

    @pytest.mark.parametrize("url", [
        "http://localhost", "redis://", "redis://h:0", "redis://h/db", "redis://h?x=1",
        "redis://:%zz@h", "redis://user@h",
    ])
    def test_invalid_url_is_a_value_error_without_the_secret(self, url):
        with pytest.raises(ValueError, match="^invalid Redis URL: ") as e:
            SessionStore.redis(url)
        assert "%zz" not in str(e.value)

    @pytest.mark.parametrize("kwargs", [{"timeout": 0}, {"timeout": -1.0},
                                        {"timeout": float("nan")}, {"expiry_grace_secs": -1}])
    def test_invalid_options(self, kwargs):
        with pytest.raises(ValueError):
            SessionStore.redis("redis://localhost", **kwargs)

    @pytest.mark.parametrize("kwargs", [{"url": 1}, {"url": "redis://h", "key_prefix": None},
                                        {"url": "redis://h", "timeout": "1"}])
    def test_wrong_types(self, kwargs):
        with pytest.raises(TypeError):
            SessionStore.redis(**kwargs)


class TestKeys:
    async def test_prefixes_and_databases_are_separate_maps(self, server):
        pa, pb = prefix(), prefix()
        a = SessionStore.redis(server.url(), key_prefix=pa)
        b = SessionStore.redis(server.url(), key_prefix=pb)
        c = SessionStore.redis(server.url(db=3), key_prefix=pa)
        await a.create("x")
        await c.create("y")
        assert [await a.count(), await b.count(), await c.count()] == [1, 0, 1]
        assert await b.get("x") is None and await c.get("x") is None
        assert server.cli("EXISTS", f"{pa}session:x") == 1
        assert server.cli("EXISTS", f"{pa}session:y", db=3) == 1

    async def test_stored_value_is_readable_json(self, server):
        p = prefix()
        store = SessionStore.redis(server.url(), key_prefix=p)
        s = Session("s1")
        s.add_message(SessionMessage.assistant("hé \"quoted\"\n", agent="bot"))
        await store.update(s)
        import json
        value = json.loads(server.cli("GET", f"{p}session:s1"))
        assert value["id"] == "s1" and value["expires_at"] is None
        assert value["history"] == [{"role": "assistant", "content": "hé \"quoted\"\n",
                                     "agent": "bot"}]
        back = (await store.get("s1")).history[0]
        assert (back.role, back.content, back.agent) == ("assistant", "hé \"quoted\"\n", "bot")

    async def test_corrupt_value_is_an_error_not_a_crash(self, server):
        p = prefix()
        store = SessionStore.redis(server.url(), key_prefix=p)
        server.cli("SET", f"{p}session:bad", "{not json")
        with pytest.raises(RuntimeError, match=f"value under key {p}session:bad is not a session"):
            await store.get("bad")
        assert await store.get("other") is None


class TestServerSideExpiry:
    @pytest.mark.parametrize("ttl, low, high", [
        (None, -1, -1),             # no expiry: the key keeps none
        (100, GRACE + 95, GRACE + 100),
        (0, GRACE - 5, GRACE),      # expired at once: visible for the grace
        (-(2**63), GRACE - 5, GRACE),  # expiry at the epoch must not drop the key at once
        (2**63 - 1, 10**10, None),  # far future: a bounded but very long expiry
    ])
    async def test_key_ttl(self, server, ttl, low, high):
        p = prefix()
        store = SessionStore.redis(server.url(), key_prefix=p)
        if ttl is not None:
            store = store.with_default_ttl_secs(ttl)
        await store.create("s")
        key_ttl = server.cli("TTL", f"{p}session:s")
        assert low <= key_ttl and (high is None or key_ttl <= high)
        score = server.cli("ZSCORE", f"{p}expiry", "s")
        assert (score is None) == (ttl is None)
        if ttl is not None and ttl < 0:
            assert score == "0"

    async def test_update_to_no_expiry_clears_it(self, server):
        p = prefix()
        store = SessionStore.redis(server.url(), key_prefix=p).with_default_ttl_secs(10)
        await store.create("s")
        await store.update(Session("s"))
        assert server.cli("TTL", f"{p}session:s") == -1
        assert server.cli("ZSCORE", f"{p}expiry", "s") is None
        assert await store.cleanup_expired() == 0 and await store.count() == 1

    async def test_sessions_the_server_expired_leave_the_index(self, server):
        p = prefix()
        store = SessionStore.redis(server.url(), key_prefix=p, expiry_grace_secs=0)
        expiring = store.with_default_ttl_secs(0)
        await expiring.create("gone")
        await store.create("kept")
        assert await store.count() == 2
        deadline = time.monotonic() + 5
        while server.cli("EXISTS", f"{p}session:gone") and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        assert await store.get("gone") is None
        assert await store.count() == 1
        assert await store.cleanup_expired() == 0
        assert server.cli("SMEMBERS", f"{p}ids") == ["kept"]


class TestAcrossProcesses:
    async def test_two_processes_see_each_others_sessions(self, server):
        p = prefix()
        store = SessionStore.redis(server.url(), key_prefix=p)
        s = await store.create("from-parent")
        s.add_message(SessionMessage.user("hello child"))
        await store.update(s)
        child = textwrap.dedent(f"""
            import asyncio
            from brasswick import SessionMessage, SessionStore

            async def main():
                store = SessionStore.redis({server.url()!r}, key_prefix={p!r})
                seen = await store.get("from-parent")
                s = await store.create("from-child")
                s.add_message(SessionMessage.assistant(seen.history[0].content, agent="child"))
                await store.update(s)
                print(await store.count())

            asyncio.run(main())
        """)
        out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "2"
        got = await store.get("from-child")
        assert [(m.content, m.agent) for m in got.history] == [("hello child", "child")]

    async def test_concurrent_cleanups_remove_each_session_once(self, server):
        p = prefix()
        stores = [SessionStore.redis(server.url(), key_prefix=p) for _ in range(4)]
        expiring = stores[0].with_default_ttl_secs(0)
        await asyncio.gather(*(expiring.create(f"e{i}") for i in range(500)))
        await stores[0].create("live")
        counts = await asyncio.gather(*(s.cleanup_expired() for s in stores for _ in range(5)))
        assert sum(counts) == 500
        assert await stores[1].count() == 1


class TestFaults:
    async def test_server_down_fails_fast_with_a_clear_error(self):
        store = SessionStore.redis(f"redis://127.0.0.1:{_closed_port()}", timeout=5)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^Redis error: cannot connect to 127\.0\.0\.1:\d+: "):
            await store.count()
        assert time.monotonic() - start < 2

    async def test_unresponsive_server_times_out_and_recovers(self, server):
        store = SessionStore.redis(server.url(), key_prefix=prefix(), timeout=0.5)
        await store.create("a")
        server.pause()
        try:
            start = time.monotonic()
            results = await asyncio.gather(*(store.get("a") for _ in range(50)),
                                           return_exceptions=True)
            elapsed = time.monotonic() - start
        finally:
            server.resume()
        assert all(isinstance(r, RuntimeError) for r in results)
        assert "within 0.5 s" in str(results[0])
        assert elapsed < 3
        assert (await store.get("a")).id == "a"

    async def test_connect_to_a_stalled_server_times_out(self, server):
        server.pause()
        try:
            store = SessionStore.redis(server.url(), timeout=0.3)
            with pytest.raises(RuntimeError, match=r"within 0\.3 s"):
                await store.count()
        finally:
            server.resume()

    async def test_restart_mid_run_recovers_without_corruption(self):
        with RedisServer(persist=True) as server:
            store = SessionStore.redis(server.url(), timeout=2)

            async def writer(i):
                s = Session(f"s{i}")
                for j in range(20):
                    s.add_message(SessionMessage.user(f"{i}-{j}" * 50))
                    try:
                        await store.update(s)
                    except RuntimeError as e:
                        assert str(e).startswith("Redis error: ")
                    await asyncio.sleep(0.005)
                return s

            async def restart():
                await asyncio.sleep(0.05)
                await asyncio.to_thread(server.restart)

            sessions = await asyncio.gather(*(writer(i) for i in range(20)), restart())
            # Whatever reached the server reads back whole: some prefix of each history.
            for i, s in enumerate(sessions[:-1]):
                stored = await store.get(f"s{i}")
                if stored is not None:
                    got = [m.content for m in stored.history]
                    assert got == [m.content for m in s.history][:len(got)]
            # And the store works again.
            await asyncio.gather(*(store.update(s) for s in sessions[:-1]))
            assert await store.count() == 20
            assert len((await store.get("s3")).history) == 20

    async def test_wrong_password_and_database(self):
        with RedisServer(password="p@ss:w/rd%") as server:
            ok = SessionStore.redis(server.url(db=2))
            assert await ok.count() == 0
            bad = SessionStore.redis(server.url().replace("p%40", "x%40"))
            with pytest.raises(RuntimeError, match="authentication with .* failed: WRONGPASS"):
                await bad.count()
            assert "ss:w" not in str(bad)
            no_db = SessionStore.redis(server.url(db=99999))
            with pytest.raises(RuntimeError, match="cannot select database 99999"):
                await no_db.count()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    ca = make_ca(tmp_path_factory.mktemp("ca"))
    with RedisServer(tls=ca) as s:
        yield s, ca


class TestTls:
    async def test_needs_the_extra_root_and_the_right_name(self, tls_server, monkeypatch):
        server, ca = tls_server
        monkeypatch.delenv("BRASSWICK_EXTRA_CA_FILE", raising=False)
        with pytest.raises(RuntimeError, match="TLS handshake with .* failed: .*certificate verify failed"):
            await SessionStore.redis(server.url(host="localhost")).count()
        monkeypatch.setenv("BRASSWICK_EXTRA_CA_FILE", str(ca["ca"]))
        store = SessionStore.redis(server.url(host="localhost"), key_prefix=prefix())
        await store.create("t")
        assert (await store.get("t")).id == "t"
        # A trusted certificate, but not one for this address.
        with pytest.raises(RuntimeError, match="TLS handshake with .* failed: .*certificate verify failed"):
            await SessionStore.redis(server.url(host="127.0.0.1")).count()


def _closed_port():
    from redis_support import free_port
    return free_port()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
async def test_a_forked_child_connects_anew(server):
    """The parent's connection keeps carrying only the parent's commands: a child that wrote
    on it would get no reply (its strand ran on the parent's runtime) and could hand the
    parent replies meant for the child."""
    store = SessionStore.redis(server.url(), key_prefix=prefix(), timeout=5.0)
    await store.create("parent")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            async def child():
                await store.create("child")
                return [s.id for s in [await store.get("parent"), await store.get("child")]]
            code = 0 if asyncio.run(child()) == ["parent", "child"] else 2
        finally:
            os.write(write_end, bytes([code]))
            os._exit(0)
    os.close(write_end)
    try:
        _, status = await asyncio.wait_for(asyncio.to_thread(os.waitpid, pid, 0), 30)
    except TimeoutError:
        os.kill(pid, 9)
        raise
    assert os.read(read_end, 1) == b"\x00" and os.waitstatus_to_exitcode(status) == 0
    os.close(read_end)
    assert (await store.get("child")).id == "child"
    assert await store.count() == 2
