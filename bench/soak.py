"""Soak with faults: many concurrent requests against a server that misbehaves at random.

    python bench/soak.py [--requests 100000] [--concurrency 5000] [--threads 200]
                         [--per-request 100000] [--timeout 15] [--seed 1]
                         [--weight stall_mid=5 ...] [--stream-share 0.3]

Phases, each against a fault server in a child process (tests/fault_server.py):
  async        --requests completions and streams, --concurrency in flight at all times,
               on one AsyncWickClient
  blocking     --threads threads making blocking WickClient calls, --requests in all
  per-request  a fresh AsyncWickClient for each of --per-request requests, then a fresh
               WickClient for each of --per-request blocking calls
The default time-out is longer than a model client would use: the fault server is one
Python process, and with thousands of requests in flight a request waits seconds for its
turn, so a short limit would turn nearly every outcome into a time-out. Stalls still end in
one. Every request names the fault it asks for, so its outcome can be checked: the result, or
the error that fault must produce. A request that ends otherwise is a mismatch; one that
does not end within a minute is a hang, reported with its fault, its kind and how far it
got (opening, or the number of items read from its stream). In the async phases a hung
request is left running for two more minutes, and the report says how many of them ended
late (and how late) and which never ended. ``--weight`` makes a fault
that many times as likely as the others. Prints resident memory, threads and open sockets as
it goes, and exits non-zero on any mismatch or hang.
"""

import argparse
import asyncio
import collections
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import brasswick  # noqa: E402
from proc_stats import open_sockets, rss_mb, status  # noqa: E402
from fault_server import (  # noqa: E402
    EXPECTED,
    PLAIN_FAULTS,
    STREAM_FAULTS,
    fault_content,
    serve_in_child,
)

HANG_SECONDS = 60
# How much longer a hung async request is given to end, to tell a late one from a lost one.
LATE_GRACE_SECONDS = 120


class Tally:
    """Outcomes of one phase. An overloaded server may make any request time out, so a
    time-out is accepted for every fault but counted apart."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.outcomes = collections.Counter()
        self.mismatches = collections.Counter()
        self.hangs = 0
        # (fault, kind, stage) of the requests that hung; stage: "open", or the items read
        self.hung = collections.Counter()
        # Of those (async phases only): the seconds each one that ended late took in all,
        # and the (fault, kind, stage) of the ones still not ended after the grace period
        self.late = []
        self.lost = collections.Counter()
        self.done = 0
        # (requests done, RSS MB, threads the library runs, sockets)
        self.samples = []

    def record(self, fault, errors):
        """`errors`: texts of the errors seen (empty for a clean result)."""
        expected = EXPECTED[fault]
        with self.lock:
            self.done += 1
            if expected is None and not errors:
                self.outcomes["ok"] += 1
            elif expected is not None and any(e.startswith(expected) for e in errors):
                self.outcomes[fault] += 1
            elif any(e.startswith("Timeout: ") for e in errors):
                self.outcomes["time-out under load"] += 1
            else:
                self.mismatches[(fault, errors[0][:60] if errors else "no error")] += 1

    def sample(self):
        native = status("Threads") - threading.active_count()
        self.samples.append((self.done, rss_mb(), native, open_sockets()))
        done, rss, threads, sockets = self.samples[-1]
        print(f"  [{self.name}] {done:>7} done: RSS {rss:6.1f} MB, library threads {threads}, "
              f"sockets {sockets}", flush=True)

    def report(self, seconds):
        print(f"[{self.name}] {self.done} requests in {seconds:.0f} s "
              f"({self.done / seconds:.0f}/s); outcomes: {dict(self.outcomes)}")
        if self.mismatches:
            print(f"[{self.name}] MISMATCHES: {dict(self.mismatches)}")
        if self.hangs:
            print(f"[{self.name}] HANGS: {self.hangs} {dict(self.hung)}")
        if self.late:
            late = sorted(self.late)
            print(f"[{self.name}] of those, ended late: {len(late)} (in all {late[0]:.0f} s to "
                  f"{late[-1]:.0f} s, median {late[len(late) // 2]:.0f} s)")
        if self.lost:
            print(f"[{self.name}] of those, not ended {LATE_GRACE_SECONDS} s later: "
                  f"{sum(self.lost.values())} {dict(self.lost)}")
        rss = [s[1] for s in self.samples]
        threads = [s[2] for s in self.samples]
        if len(rss) >= 3:
            third = rss[len(rss) * 2 // 3]
            print(f"[{self.name}] RSS peak {max(rss):.1f} MB; last third "
                  f"{third:.1f} -> {rss[-1]:.1f} MB ({(rss[-1] / third - 1) * 100:+.1f}%); "
                  f"library threads {min(threads)}..{max(threads)}")
        return not self.mismatches and not self.hangs


def pick(rng, stream, weights):
    if rng.random() < 0.5:
        return "ok"
    faults = STREAM_FAULTS if stream else PLAIN_FAULTS
    return rng.choices(faults, [weights.get(f, 1.0) for f in faults])[0]


async def read_stream(stream, progress):
    errors = []
    while True:
        try:
            await stream.__anext__()
        except StopAsyncIteration:
            return errors
        except RuntimeError as e:
            errors.append(str(e))
        progress[0] += 1


async def one_async(client, fault, stream, progress):
    """`progress[0]`: "open" until the stream is open, then the count of items read."""
    messages = [{"role": "user", "content": fault_content(fault)}]
    try:
        if not stream:
            await client.complete(messages)
            return []
        s = await client.complete_stream(messages)
        progress[0] = 0
        return await read_stream(s, progress)
    except RuntimeError as e:
        return [str(e)]


async def async_phase(base_url, args, tally, per_request=False):
    rng = random.Random(args.seed)
    shared = brasswick.AsyncWickClient(api_key="k", base_url=base_url, timeout=args.timeout)
    total = args.per_request if per_request else args.requests
    issued = 0
    step = max(1, total // 12)
    hung = []  # (task, start time, key) of the requests not done within HANG_SECONDS

    async def worker():
        nonlocal issued
        while issued < total:
            issued += 1
            stream = not per_request and rng.random() < args.stream_share
            fault = "ok" if per_request else pick(rng, stream, args.weights)
            client = shared
            if per_request:
                client = brasswick.AsyncWickClient(api_key="k", base_url=base_url,
                                                   timeout=args.timeout)
            progress = ["open"]
            start = time.monotonic()
            # Left running when it hangs: whether it ends later, and when, tells a request
            # served late from one whose outcome was lost.
            task = asyncio.ensure_future(one_async(client, fault, stream, progress))
            await asyncio.wait([task], timeout=HANG_SECONDS)
            if not task.done():
                key = (fault, "stream" if stream else "plain", progress[0])
                tally.hangs += 1
                tally.hung[key] += 1
                hung.append((task, start, key))
                continue
            del client
            tally.record(fault, task.result())
            if tally.done % step == 0:
                tally.sample()

    concurrency = min(args.concurrency, 200) if per_request else args.concurrency
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    if not hung:
        return
    ended_at = {}
    for task, _, _ in hung:
        task.add_done_callback(lambda t: ended_at.setdefault(t, time.monotonic()))
    await asyncio.wait([t for t, _, _ in hung], timeout=LATE_GRACE_SECONDS)
    for task, start, key in hung:
        if task in ended_at:
            tally.late.append(ended_at[task] - start)
        else:
            tally.lost[key] += 1
            task.cancel()
    await asyncio.gather(*(t for t, _, _ in hung), return_exceptions=True)


def blocking_phase(base_url, args, tally, per_request=False):
    total = args.per_request if per_request else args.requests
    shared = brasswick.WickClient(api_key="k", base_url=base_url, timeout=args.timeout)
    counter = iter(range(total))
    counter_lock = threading.Lock()
    step = max(1, total // 12)

    def worker(seed):
        rng = random.Random(seed)
        while True:
            with counter_lock:
                if next(counter, None) is None:
                    return
            fault = "ok" if per_request else pick(rng, False, args.weights)
            client = shared
            if per_request:
                client = brasswick.WickClient(api_key="k", base_url=base_url,
                                              timeout=args.timeout)
            try:
                client.complete([{"role": "user", "content": fault_content(fault)}])
                errors = []
            except RuntimeError as e:
                errors = [str(e)]
            del client
            tally.record(fault, errors)
            if tally.done % step == 0:
                tally.sample()

    threads = [threading.Thread(target=worker, args=(args.seed + i,), daemon=True)
               for i in range(args.threads)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + HANG_SECONDS + total * 10 / args.threads
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    tally.hangs += sum(t.is_alive() for t in threads)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=100_000)
    parser.add_argument("--concurrency", type=int, default=5000)
    parser.add_argument("--threads", type=int, default=200)
    parser.add_argument("--per-request", type=int, default=100_000)
    parser.add_argument("--timeout", type=int, default=15)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--phases", default="async,blocking,per-request")
    parser.add_argument("--stream-share", type=float, default=0.3)
    parser.add_argument("--weight", action="append", default=[], metavar="FAULT=N")
    args = parser.parse_args()
    args.weights = {}
    for item in args.weight:
        fault, _, n = item.partition("=")
        if fault not in EXPECTED or fault == "ok":
            parser.error(f"unknown fault {fault!r}")
        args.weights[fault] = float(n)
    phases = args.phases.split(",")
    ok = True
    print(f"start: RSS {rss_mb():.1f} MB, threads {status('Threads')}", flush=True)
    with serve_in_child(seed=args.seed) as base_url:
        runs = []
        if "async" in phases:
            runs.append(("async", lambda t: asyncio.run(async_phase(base_url, args, t))))
        if "blocking" in phases:
            runs.append(("blocking", lambda t: blocking_phase(base_url, args, t)))
        if "per-request" in phases:
            runs.append(("async client per request",
                         lambda t: asyncio.run(async_phase(base_url, args, t, True))))
            runs.append(("blocking client per request",
                         lambda t: blocking_phase(base_url, args, t, True)))
        for name, run in runs:
            tally = Tally(name)
            start = time.monotonic()
            run(tally)
            tally.sample()
            ok = tally.report(time.monotonic() - start) and ok
            time.sleep(1)
            print(f"[{name}] after the phase: threads {status('Threads')}, "
                  f"sockets {open_sockets()}, RSS {rss_mb():.1f} MB", flush=True)
    print("PASS" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
