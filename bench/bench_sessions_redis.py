"""Sessions kept in Redis: SessionStore.redis against redis-py's asyncio client, and the
in-memory store, in one run.

Each operation works on a session with a 20-message history: create (store a new session),
get (read it back as a Session / a dict), update (append a message and write it back). The
redis-py side does what an application would write by hand: the session as JSON under one key
(json.dumps / json.loads), plus the id in a set so it can be counted, written together in a
MULTI/EXEC pipeline. Operations run 1,000 at a time (asyncio.gather). The figure that matters
is client CPU per operation (time.process_time of this process, all threads: the Redis server
is another process); wall time and the process's thread count are shown too.

Starts its own redis-server on a free local port (Debian's redis-server package); installs
redis-py with pip when it is missing.
Run: python bench/bench_sessions_redis.py [--quick]
"""

import asyncio
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
sys.path.insert(0, os.path.dirname(__file__))

import brasswick  # noqa: E402
from proc_stats import status  # noqa: E402
from redis_support import RedisServer  # noqa: E402

try:
    import redis.asyncio as aioredis
except ImportError:
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "redis"], check=True)
    import redis.asyncio as aioredis

CONCURRENCY = 1000
HISTORY = 20


def message_text(i):
    return f"message number {i}: " + "some words of a conversation " * 3


# ---- the three contestants: create / get / update of one session ----

class Ours:
    def __init__(self, store):
        self.store = store

    async def create(self, sid):
        s = await self.store.create(sid)
        for i in range(HISTORY):
            s.add_message(brasswick.SessionMessage.user(message_text(i)))
        await self.store.update(s)

    async def get(self, sid):
        s = await self.store.get(sid)
        assert len(s.history) >= HISTORY

    async def update(self, sid):
        s = await self.store.get(sid)
        s.add_message(brasswick.SessionMessage.assistant("an answer", agent="bot"))
        await self.store.update(s)


class RedisPy:
    def __init__(self, client, prefix):
        self.r = client
        self.prefix = prefix

    async def _put(self, d):
        async with self.r.pipeline(transaction=True) as p:
            p.set(self.prefix + "session:" + d["id"], json.dumps(d))
            p.sadd(self.prefix + "ids", d["id"])
            await p.execute()

    async def create(self, sid):
        now = int(time.time())
        d = {"id": sid, "created_at": now, "updated_at": now, "expires_at": None, "history": []}
        await self._put(d)
        for i in range(HISTORY):
            d["history"].append({"role": "user", "content": message_text(i), "agent": None})
            d["updated_at"] = int(time.time())
        await self._put(d)

    async def get(self, sid):
        d = json.loads(await self.r.get(self.prefix + "session:" + sid))
        assert len(d["history"]) >= HISTORY

    async def update(self, sid):
        d = json.loads(await self.r.get(self.prefix + "session:" + sid))
        d["history"].append({"role": "assistant", "content": "an answer", "agent": "bot"})
        d["updated_at"] = int(time.time())
        await self._put(d)


async def run_op(impl, op, ids):
    fn = getattr(impl, op)
    cpu0, wall0 = time.process_time(), time.perf_counter()
    for start in range(0, len(ids), CONCURRENCY):
        await asyncio.gather(*(fn(sid) for sid in ids[start:start + CONCURRENCY]))
    return time.process_time() - cpu0, time.perf_counter() - wall0


async def measure(name, impl, n, rounds):
    rows = {}
    threads = []
    for op in ("create", "get", "update"):
        best = None
        for r in range(rounds):
            ids = [f"{name}-{r}-{i}" for i in range(n)]
            if op != "create":
                await run_op(impl, "create", ids)
            cpu, wall = await run_op(impl, op, ids)
            threads.append(status("Threads"))
            if best is None or cpu < best[0]:
                best = (cpu, wall)
        rows[op] = (best[0] / n * 1e6, best[1] / n * 1e6)
    return rows, (min(threads), max(threads))


async def main(quick):
    n = 2000 if quick else 10000
    rounds = 2 if quick else 3
    with RedisServer() as server:
        ours = Ours(brasswick.SessionStore.redis(server.url(), key_prefix="bench-ours:"))
        client = aioredis.from_url(server.url(), max_connections=CONCURRENCY)
        peer = RedisPy(client, "bench-redispy:")
        memory = Ours(brasswick.SessionStore())
        results = {}
        for name, impl in (("redis store", ours), ("redis-py", peer), ("in-memory", memory)):
            results[name] = await measure(name.replace(" ", "-"), impl, n, rounds)
            server.cli("FLUSHALL")
        await client.aclose()

    print(f"{n} operations per kind, {CONCURRENCY} concurrent, sessions of {HISTORY} messages")
    print(f"{'':14}{'op':>8}{'CPU us/op':>12}{'wall us/op':>12}")
    for name, (rows, _) in results.items():
        for op, (cpu, wall) in rows.items():
            print(f"{name:14}{op:>8}{cpu:12.1f}{wall:12.1f}")
    print("threads during the run:",
          ", ".join(f"{name} {lo}-{hi}" for name, (_, (lo, hi)) in results.items()))
    print("client CPU ratio, redis-py / SessionStore.redis (target >= 3x):")
    for op in ("create", "get", "update"):
        ratio = results["redis-py"][0][op][0] / results["redis store"][0][op][0]
        print(f"  {op:8}{ratio:6.1f}x")
    print("client CPU ratio, SessionStore.redis / in-memory store:")
    for op in ("create", "get", "update"):
        ratio = results["redis store"][0][op][0] / results["in-memory"][0][op][0]
        print(f"  {op:8}{ratio:6.1f}x")


if __name__ == "__main__":
    asyncio.run(main("--quick" in sys.argv))
