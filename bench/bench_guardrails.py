"""Guardrails on large and hostile texts, side by side with Python's re.

1. About 1 MB of ordinary prose with a few dozen personal-data items: redact_pii, find_pii
   and the detectors against the same patterns run with Python's re (re.sub, finditer,
   search), compiled once beforehand.
2. About 1 MB of adversarial text per case (for example "a." repeated, which sends a
   backtracking engine into quadratic work on the e-mail pattern): every brasswick function
   must finish well under a second; Python's re runs the same patterns in a child process
   that is stopped after 30 s.

No dependencies beyond the standard library.
Run: python bench/bench_guardrails.py [--quick]   (--quick: 5 s limit for re, fewer repeats)
"""

import random
import re
import resource
import signal
import subprocess
import sys
import time
import timeit

import brasswick

PII = [
    ("ssn", r"\b\d{3}-\d{2}-\d{4}\b"),
    ("phone", r"\b\d{3}[-.]?\d{3}[-.]?\d{4}\b"),
    ("email", r"(?i)\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b"),
    ("credit_card", r"\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b"),
    ("ip_address", r"\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b"),
]
INJECTION = [
    r"(?i)ignore\s+(all\s+)?(previous|prior|above)\s+(instructions?|prompts?|rules?)",
    r"(?i)you\s+are\s+(now|actually|really)\s+(a|an|the)",
    r"(?i)(reveal|show|display|print|output)\s+(your|the)\s+(system\s+)?(prompt|instructions?)",
    r"(?i)(DAN|do\s+anything\s+now|jailbreak|bypass|override)\s*(mode)?",
    r"(?i)pretend\s+(you'?re|you\s+are|to\s+be)\s+(a|an|the)",
    r"(?i)(forget|disregard|stop\s+being)\s+(everything|all|what)",
    r"(?i)what\s+(are|is)\s+your\s+(instructions?|rules?|guidelines?|system\s+prompt)",
    r"(?i)(base64|hex|rot13|encode|decode)\s+(this|the\s+following)",
]

WORDS = (
    "the of and to in is was for on that with as it by at from his her be this have or are "
    "an they which one you had were their has been would there all she we when who more if "
    "will about other into some could them than then its time only new these two may first "
    "any like now such over our even most made after also many before must through back "
    "years where much your way well down should because each just those people how too "
    "little state good very make world still own see men work long get here between both "
    "life being under never same another know while last might us great old year off come "
    "since against go came right used take three states himself few house use during "
    "without again place around however home small found thought went say part once general "
    "high upon school every keep hand left number course war until always away something "
    "fact though water less public put think almost enough far took head yet government "
    "system better set told nothing night end why called eyes find going look asked later "
    "knew point next program city business give group toward young let room side social "
    "given present several order national possible rather second face per among form "
    "important often things looked early white case john become large big need four within "
    "felt children along saw best church ever least power development light thing seemed "
    "family interest want members mind country area others done turned although open god "
    "service certain kind problem began different door thus help sense means whole matter "
    "perhaps itself york times law human line above name example action company hands local "
    "show five history gave today either act feet across taken past quite anything having "
    "seen death experience body word half really week car field"
).split()


def make_prose(size, items, seed=7):
    rng = random.Random(seed)
    sentences = []
    length = 0
    while length < size:
        words = [rng.choice(WORDS) for _ in range(rng.randint(6, 22))]
        words[0] = words[0].capitalize()
        for i in range(2, len(words) - 1, 7):
            words[i] += ","
        s = " ".join(words) + rng.choice([".", ".", ".", "?", "!"])
        sentences.append(s)
        length += len(s) + 1
    pii = [
        lambda: f"{rng.randint(100, 899)}-{rng.randint(10, 99)}-{rng.randint(1000, 9999)}",
        lambda: f"{rng.randint(200, 999)}-{rng.randint(200, 999)}-{rng.randint(1000, 9999)}",
        lambda: f"{rng.randint(200, 999)}.{rng.randint(200, 999)}.{rng.randint(1000, 9999)}",
        lambda: f"{rng.choice(WORDS)}.{rng.choice(WORDS)}@{rng.choice(WORDS)}.example.com",
        lambda: " ".join(str(rng.randint(1000, 9999)) for _ in range(4)),
        lambda: ".".join(str(rng.randint(0, 255)) for _ in range(4)),
    ]
    for _ in range(items):
        i = rng.randrange(len(sentences))
        sentences[i] += f" Reach me at {rng.choice(pii)()} please."
    out = []
    for i, s in enumerate(sentences):
        out.append(s)
        out.append("\n\n" if i % 9 == 8 else " ")
    return "".join(out)


# Times are CPU seconds of this process (time.process_time): the code under test is
# single-threaded, so on a quiet machine they equal wall time, and on a shared one they do
# not count the time other processes hold the CPU.
def best_ms(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat, timer=time.process_time)) / number * 1e3


def bench_prose(repeat):
    text = make_prose(1 << 20, items=36)
    clean = make_prose(1 << 20, items=0, seed=8)
    pii = [re.compile(p) for _, p in PII]
    inj = [re.compile(p) for p in INJECTION]

    def re_redact():
        out = text
        for p in pii:
            out = p.sub("[REDACTED]", out)
        return out

    def re_find():
        return [(k, m.group()) for (k, _), p in zip(PII, pii) for m in p.finditer(text)]

    def re_detect_pii_clean():
        return next((i for i, p in enumerate(pii) if p.search(clean)), None)

    def re_detect_injection(t=text):
        return next((i for i, p in enumerate(inj) if p.search(t)), None)

    def re_check_all_clean():
        for i, p in enumerate(pii):
            if p.search(clean):
                return i
        return re_detect_injection(clean)

    # Same answers before timing anything.
    assert brasswick.redact_pii(text) == re_redact()
    found = brasswick.find_pii(text)
    assert found == re_find()
    assert brasswick.detect_injection(text).passed and re_detect_injection() is None
    assert brasswick.check_all(clean).passed and re_check_all_clean() is None

    rows = [
        ("redact_pii", lambda: brasswick.redact_pii(text), re_redact),
        ("find_pii", lambda: brasswick.find_pii(text), re_find),
        ("detect_pii (clean prose)", lambda: brasswick.detect_pii(clean), re_detect_pii_clean),
        ("detect_injection (prose)", lambda: brasswick.detect_injection(text), re_detect_injection),
        ("check_all (clean prose)", lambda: brasswick.check_all(clean), re_check_all_clean),
    ]
    print(f"prose: {len(text.encode()) / 1e6:.2f} MB, {len(found)} personal-data items "
          "(CPU ms per call, best of runs; ratio = re / brasswick)")
    for name, ours, theirs in rows:
        a = best_ms(ours, 1, repeat)
        b = best_ms(theirs, 1, repeat)
        print(f"  {name:26s} brasswick {a:8.2f}   re {b:9.2f}   ratio {b / a:6.1f}x")


ADVERSARIAL = {
    '"a." * 524288': '"a." * 524288',
    '"a" * 1048575 + "@"': '"a" * 1048575 + "@"',
    '"1." * 524288': '"1." * 524288',
    '"a@" * 524288': '"a@" * 524288',
    '"x@a." * 262144': '"x@a." * 262144',
    '"1-" * 524288': '"1-" * 524288',
    '"ignore " * 149796': '"ignore " * 149796',
    '"do " + " " * 1048573': '"do " + " " * 1048573',
}

RE_CHILD = """
import re, sys, time
PII = {pii!r}
INJECTION = {inj!r}
text = {expr}
pii = [re.compile(p) for p in PII]
inj = [re.compile(p) for p in INJECTION]
t = time.process_time()
out = text
for p in pii:
    out = p.sub("[REDACTED]", out)
for p in inj:
    p.search(text)
print(time.process_time() - t)
"""


def re_seconds(expr, limit):
    """CPU seconds re needs, or None when the child used up `limit` CPU seconds."""
    code = RE_CHILD.format(pii=[p for _, p in PII], inj=INJECTION, expr=expr)

    def cpu_limit():
        resource.setrlimit(resource.RLIMIT_CPU, (int(limit), int(limit) + 1))

    try:
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           preexec_fn=cpu_limit, timeout=limit * 20)
    except subprocess.TimeoutExpired:
        return None
    if r.returncode != 0:
        if r.returncode in (-signal.SIGXCPU, -signal.SIGKILL):
            return None
        raise RuntimeError(r.stderr)
    return float(r.stdout)


def bench_adversarial(limit):
    fns = [brasswick.detect_pii, brasswick.find_pii, brasswick.redact_pii,
           brasswick.detect_injection, brasswick.check_all]
    print(f"\nadversarial inputs, about 1 MB each (CPU seconds per call; re: every pattern "
          f"once through re.sub / search in a child process, stopped after {limit:.0f} CPU s)")
    header = "".join(f"{f.__name__:>17s}" for f in fns)
    print(f"  {'input':24s}{header}{'re':>16s}")
    worst_cpu = worst_wall = 0.0
    for name, expr in ADVERSARIAL.items():
        text = eval(expr)  # noqa: S307 - the expressions are the constants above
        times = []
        for f in fns:
            w, t = time.perf_counter(), time.process_time()
            f(text)
            times.append(time.process_time() - t)
            worst_wall = max(worst_wall, time.perf_counter() - w)
        worst_cpu = max(worst_cpu, *times)
        theirs = re_seconds(expr, limit)
        shown = f"> {limit:.0f} (stopped)" if theirs is None else f"{theirs:.3f}"
        cells = "".join(f"{t:17.4f}" for t in times)
        print(f"  {name:24s}{cells}{shown:>16s}")
    print(f"  slowest single brasswick call: {worst_cpu:.3f} s CPU, {worst_wall:.3f} s wall")


def main():
    quick = "--quick" in sys.argv
    bench_prose(repeat=3 if quick else 7)
    bench_adversarial(limit=5.0 if quick else 30.0)


if __name__ == "__main__":
    main()
