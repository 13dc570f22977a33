"""Cron next-run computation, side by side with croniter.

For a mix of expressions, CronSchedule(expr).next_run() (parse and next time, as a program
creating a schedule does) against croniter(expr, now).get_next(float) (the same work with
the usual Python choice). Both answer "the first matching minute after this one" in UTC.

Agreement is checked on every expression where the two rules coincide: croniter fires when
either a restricted day of month or a restricted day of week matches (a field other than a
bare "*" counts as restricted), brasswick only when both do, so expressions restricting both
days are timed but not compared. croniter reads a one-value range such as "6-6" as "*", so
the generated ranges span at least two values.

Needs croniter (pip install croniter).
Run: python bench/bench_cron.py [--quick]
"""

import random
import sys
import time
from datetime import datetime, timezone

import brasswick

try:
    from croniter import croniter
except ImportError:
    sys.exit("bench_cron needs the peer: pip install croniter")

FIXED = [
    "* * * * *",
    "*/5 * * * *",
    "*/15 * * * *",
    "0 * * * *",
    "0 0 * * *",
    "30 9 * * 1-5",
    "0 0 * * 0",
    "0 0 1 * *",
    "0 0 15 * *",
    "0 0 31 * *",
    "0 0 29 2 *",
    "0 12 1 1,4,7,10 *",
    "15,45 8-18 * * *",
    "0 22 * * 6",
    "59 23 31 12 *",
    "0 6 * 2 3",
    "0 0 13 * 5",  # both days restricted: timed, not compared
    "0 9 1-7 * 1",  # both days restricted: timed, not compared
]


def random_field(rng, lo, hi):
    kind = rng.randrange(6)
    if kind < 2:
        return "*"
    if kind == 2:
        return f"*/{rng.randint(1, max(1, (hi - lo) // 2))}"
    if kind == 3:
        # croniter reads a one-value range such as 6-6 as "*", so ranges span two values or more.
        a, b = sorted(rng.sample(range(lo, hi + 1), 2))
        return f"{a}-{b}"
    if kind == 4:
        return ",".join(str(v) for v in sorted(rng.sample(range(lo, hi + 1), 2)))
    return str(rng.randint(lo, hi))


def random_expression(rng):
    dom = random_field(rng, 1, 28)
    dow = random_field(rng, 0, 6)
    # Mostly one restricted day field at most, as real schedules are.
    if dom != "*" and dow != "*" and rng.random() < 0.8:
        if rng.random() < 0.5:
            dom = "*"
        else:
            dow = "*"
    return " ".join(
        [random_field(rng, 0, 59), random_field(rng, 0, 23), dom, random_field(rng, 1, 12), dow]
    )


def both_days_restricted(expression):
    fields = expression.split()
    return fields[2] != "*" and fields[4] != "*"


def ours(expression):
    return brasswick.CronSchedule(expression).next_run()


def theirs(expression, base):
    return round(croniter(expression, base).get_next(float) * 1000)


def compare(expressions):
    """(agreed, compared, mismatches): both computed within one clock minute."""
    agreed = compared = 0
    mismatches = []
    for e in expressions:
        if both_days_restricted(e):
            continue
        while True:
            t0 = time.time()
            mine = ours(e)
            t1 = time.time()
            if int(t0 // 60) == int(t1 // 60):
                break
        peer = theirs(e, datetime.fromtimestamp(t0, timezone.utc))
        compared += 1
        if mine == peer:
            agreed += 1
        else:
            mismatches.append((e, mine, peer))
    return agreed, compared, mismatches


def best_us(fn, calls, repeat):
    """Best time per call in microseconds over `repeat` runs."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best / calls * 1e6


def main():
    quick = "--quick" in sys.argv
    rng = random.Random(15)
    expressions = FIXED + [random_expression(rng) for _ in range(300 if quick else 3000)]
    assert all(brasswick.CronSchedule(e).is_valid() for e in expressions)

    agreed, compared, mismatches = compare(expressions)
    print(f"expressions: {len(expressions)} ({compared} compared, "
          f"{len(expressions) - compared} restrict both days)")
    print(f"agreement with croniter: {agreed}/{compared}")
    for e, mine, peer in mismatches[:10]:
        print(f"  differs: {e!r}: brasswick {mine}, croniter {peer}")

    base = datetime.now(timezone.utc)
    repeat = 3 if quick else 5
    mixes = [
        ("everyday expressions", FIXED * 20),
        ("generated mix", expressions[len(FIXED) :][: 300 if quick else 1000]),
    ]
    for label, timed in mixes:

        def run_ours():
            for e in timed:
                brasswick.CronSchedule(e).next_run()

        def run_theirs():
            for e in timed:
                croniter(e, base).get_next(float)

        us_ours = best_us(run_ours, len(timed), repeat)
        us_theirs = best_us(run_theirs, len(timed), repeat)
        print(f"next run, parse included: {label} ({len(timed)} calls, best of {repeat}):")
        print(f"  brasswick.CronSchedule  {us_ours:8.2f} us/call")
        print(f"  croniter                {us_theirs:8.2f} us/call")
        print(f"  ratio                   {us_theirs / us_ours:8.1f}x")
    return 0 if not mismatches else 1


if __name__ == "__main__":
    sys.exit(main())
