"""Resident memory of the model client under load with faults.

    python bench/memory_client.py rounds [ROUNDS] [CONCURRENCY]
        rounds of CONCURRENCY concurrent requests against a server that fails half of them
        at random (drops, stalls past the 2 s time-out, 500s, truncated or non-JSON bodies,
        garbage); prints RSS and threads after each round
    python bench/memory_client.py inflight [COUNT ...]
        RSS per request held in flight, above an idle client that has served one request, and
        the part of it that is native heap (libcurl and the extension; Python objects live in
        the interpreter's own arenas)
    python bench/memory_client.py per-request [REQUESTS] [CONCURRENCY]
        a fresh AsyncWickClient for every request; prints RSS and the sockets still open

The server runs in a child process, so only the client's memory is measured.
"""

import asyncio
import collections
import ctypes
import gc
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import brasswick  # noqa: E402
from proc_stats import open_sockets, rss_mb, status  # noqa: E402

MESSAGES = [{"role": "user", "content": "hi"}]


def fault_content(name):
    # Imported on use, so that other benchmarks can reuse these measurements with a server of
    # their own.
    from fault_server import fault_content as content

    return content(name)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def heap_in_use():
    """Bytes allocated through malloc in all of the process's heaps (glibc only, else 0)."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return 0
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


async def one(client, messages=MESSAGES):
    try:
        await client.complete(messages)
        return "ok"
    except RuntimeError as e:
        return str(e).split(":")[0]


async def rounds(base_url, n_rounds, concurrency):
    client = brasswick.AsyncWickClient(api_key="k", base_url=base_url, timeout=2)
    await one(client)
    print(f"idle client: RSS {rss_mb():.1f} MB, threads {status('Threads')}", flush=True)
    sizes = []
    for r in range(n_rounds):
        t0 = time.monotonic()
        outcomes = await asyncio.gather(*(one(client) for _ in range(concurrency)))
        sizes.append(rss_mb())
        counts = ", ".join(f"{k} {v}" for k, v in sorted(collections.Counter(outcomes).items()))
        print(f"round {r + 1:>2}: {concurrency} requests ({counts}) in "
              f"{time.monotonic() - t0:.1f} s, RSS {sizes[-1]:.1f} MB, "
              f"threads {status('Threads')}", flush=True)
    third = max(1, len(sizes) // 3)
    print(f"peak {max(sizes):.1f} MB; last third grew "
          f"{(sizes[-1] / sizes[-third - 1] - 1) * 100:+.1f}%")


async def inflight(base_url, counts, stall_messages=None):
    """Returns (count, new sockets, KB of RSS per request, KB of native heap per request) for
    each count. `stall_messages` are messages the server never answers (by default the fault
    server's stall)."""
    before = open_sockets()
    client = brasswick.AsyncWickClient(api_key="k", base_url=base_url, timeout=3600)
    await one(client)
    # A server that keeps connections alive leaves one in the client's pool, which a stalled
    # request takes over instead of opening its own.
    pooled = open_sockets() - before
    stall = stall_messages or [{"role": "user", "content": fault_content("stall")}]
    results = []
    for count in counts:
        gc.collect()
        await asyncio.sleep(0.5)
        idle, idle_sockets, idle_heap = rss_mb(), open_sockets(), heap_in_use()
        tasks = [asyncio.ensure_future(one(client, stall)) for _ in range(count)]
        deadline = time.monotonic() + 120
        while (open_sockets() - idle_sockets + pooled < count
               and time.monotonic() < deadline):
            await asyncio.sleep(0.2)
        await asyncio.sleep(1.0)
        held = open_sockets() - idle_sockets
        busy, heap = rss_mb(), heap_in_use() - idle_heap
        print(f"{count:>6} in flight ({held} new sockets): RSS {idle:.1f} -> {busy:.1f} MB, "
              f"{(busy - idle) * 1024 / count:.1f} KB per request "
              f"(native heap {heap / 1024 / count:.1f} KB)", flush=True)
        results.append((count, held, (busy - idle) * 1024 / count, heap / 1024 / count))
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    return results


async def per_request(base_url, total, concurrency):
    async def fresh():
        client = brasswick.AsyncWickClient(api_key="k", base_url=base_url, timeout=5)
        return await one(client, [{"role": "user", "content": fault_content("ok")}])

    await fresh()
    start = rss_mb()
    print(f"start: RSS {start:.1f} MB, sockets {open_sockets()}", flush=True)
    done, step, peak_sockets = 0, max(concurrency, total // 10), 0
    while done < total:
        outcomes = []
        for _ in range(step // concurrency):
            outcomes += await asyncio.gather(*(fresh() for _ in range(concurrency)))
            peak_sockets = max(peak_sockets, open_sockets())
        done += len(outcomes)
        print(f"{done:>7} requests ({outcomes.count('ok')}/{len(outcomes)} ok): "
              f"RSS {rss_mb():.1f} MB, sockets now {open_sockets()}, "
              f"peak {peak_sockets}", flush=True)


def main(argv):
    from fault_server import serve_in_child

    mode = argv[0] if argv else "rounds"
    args = [int(a) for a in argv[1:]]
    with serve_in_child(seed=1) as base_url:
        if mode == "rounds":
            asyncio.run(rounds(base_url, *(args or [14, 3000])))
        elif mode == "inflight":
            asyncio.run(inflight(base_url, args or [1000, 10000]))
        elif mode == "per-request":
            asyncio.run(per_request(base_url, *(args or [20000, 50])))
        else:
            raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
