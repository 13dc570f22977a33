"""Repeated create/get/update/remove of sessions must not grow memory without bound.

Prints the resident set size after each round; rounds after the first should stay flat.
"""

import asyncio
import resource
import sys

import brasswick


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


async def round_(store, n):
    msg = brasswick.SessionMessage.user("hello " * 10)
    for i in range(n):
        sid = f"s{i % 1000}"
        s = await store.create(sid)
        s.add_message(msg)
        await store.update(s)
        got = await store.get(sid)
        assert got is not None
        if i % 3 == 0:
            await store.remove(sid)
    await store.cleanup_expired()


async def main(rounds, per_round):
    store = brasswick.SessionStore().with_default_ttl_secs(3600)
    sizes = []
    for r in range(rounds):
        await round_(store, per_round)
        sizes.append(rss_mb())
        print(f"round {r + 1}: {per_round * (r + 1):>7} cycles, RSS {sizes[-1]:.1f} MB", flush=True)
    growth = sizes[-1] - sizes[0]
    print(f"growth after the first round: {growth:+.1f} MB")
    return growth


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    per_round = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
    asyncio.run(main(rounds, per_round))
