"""Interpreter exit with daemon threads inside the module: every operation that releases the
GIL or calls back into Python, each run many times in a child interpreter that exits while
two daemon threads loop on it. Prints, per operation, how many runs exited with status 0 and
the statuses of the others; exits 1 if any run failed.

    python bench/exit_sweep.py [--runs 100] [--jobs 2] [name-substring ...]
"""

import argparse
import collections
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from child_python import OPERATIONS, REPRODUCERS, run_exit, run_python  # noqa: E402


def once(job):
    kind, name = job
    try:
        if kind == "reproducer":
            proc = run_python(REPRODUCERS[name], timeout=60)
        else:
            proc = run_exit(name, timeout=60)
    except Exception as e:  # a hang shows as a time-out
        return job, type(e).__name__
    bad = any(s in proc.stderr for s in ("terminate called", "Fatal Python error"))
    return job, proc.returncode if (proc.returncode != 0 or bad) else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    jobs = [("reproducer", n) for n in sorted(REPRODUCERS)]
    jobs += [("operation", n) for n in sorted(OPERATIONS)]
    if args.names:
        jobs = [j for j in jobs if any(s in j[1] for s in args.names)]
    outcomes = collections.defaultdict(collections.Counter)
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for job, status in pool.map(once, [j for j in jobs for _ in range(args.runs)]):
            outcomes[job][status] += 1
    failed = False
    for job in jobs:
        counts = outcomes[job]
        ok = counts.pop(0, 0)
        failed |= bool(counts)
        others = ", ".join(f"status {k}: {v}" for k, v in sorted(counts.items(), key=str))
        print(f"{job[0]:10} {job[1]:36} {ok:4}/{args.runs} exit 0  {others}")
    print(f"{len(jobs) * args.runs} runs in {time.monotonic() - start:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
