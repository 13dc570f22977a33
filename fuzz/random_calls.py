"""Random calls of the whole Python surface, typed by the stubs: a search for crashes, hangs
and sanitizer reports that the suite's own cases do not reach.

    python fuzz/random_calls.py SEED ROUNDS [Class,function,...] [--stats]

Most arguments are of the declared type (TypedDict shapes, Literal values, instances of the
module's classes made by earlier calls, callbacks that return odd things or raise); about one
in twelve is hostile. The clients talk to a scripted server (tests/fake_server.py) that answers
at random: tool calls with broken arguments, empty answers, cut streams, errors, truncated
bodies, dropped connections, garbage. Python exceptions are the expected outcome of most
calls; what counts is the process dying or stalling. TRACE=1 prints each call before it is
made; a call still running after DUMP seconds (default 350) dumps every thread's stack and
ends the run. Under the sanitizers, run it with the interpreter of .venv-asan and the
environment of scripts/asan.sh.
"""
import ast
import asyncio
import faulthandler
import gc
import inspect
import os
import random
import sys

faulthandler.enable()
faulthandler.dump_traceback_later(int(os.environ.get("DUMP", "350")), exit=True)

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STUB = os.path.join(REPO, "python", "brasswick.pyi")
TRACE = os.environ.get("TRACE")
sys.path.insert(0, os.path.join(REPO, "tests"))

import brasswick as bw  # noqa: E402
import fake_server as fs  # noqa: E402

STATS = "--stats" in sys.argv
argv = [a for a in sys.argv[1:] if a != "--stats"]
seed, rounds = int(argv[0]), int(argv[1])
only = argv[2].split(",") if len(argv) > 2 and argv[2] else None
rng = random.Random(seed)
tree = ast.parse(open(STUB).read())

typed = {}     # TypedDict name -> {field: annotation}
classes = {}   # public class -> {"init": [args], "methods": {name: [FunctionDef]}, "props": set}
functions = {}
for node in tree.body:
    if isinstance(node, ast.ClassDef):
        bases = [ast.unparse(b) for b in node.bases]
        if any("TypedDict" in b for b in bases):
            typed[node.name] = {s.target.id: s.annotation for s in node.body if isinstance(s, ast.AnnAssign)}
            continue
        if not hasattr(bw, node.name):
            continue
        c = {"methods": {}, "props": set()}
        for s in node.body:
            if isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
                if any(ast.unparse(d) == "property" for d in s.decorator_list):
                    c["props"].add(s.name)
                else:
                    c["methods"].setdefault(s.name, []).append(s)
        classes[node.name] = c
    elif isinstance(node, ast.FunctionDef) and hasattr(bw, node.name):
        functions.setdefault(node.name, []).append(node)

class Weird:
    def __str__(self): raise RuntimeError("str")
    def __eq__(self, o): raise RuntimeError("eq")
    def __hash__(self): return 1
    def __len__(self): return -1
    def __iter__(self): raise RuntimeError("iter")
    def __float__(self): return float("nan")
    def __index__(self): return 2**70

deep = []
d = deep
for _ in range(3000):
    n = []; d.append(n); d = n
HOSTILE = [None, -1, 2**64, -2**63, float("nan"), float("inf"), "", "\ud800", "a\x00b", "x" * 200000,
           b"\xff", [], {}, deep, Weird(), object(), lambda *a, **k: 1 / 0, (lambda *a, **k: Weird())]
STRS = ["", "a", "user", "system", "assistant", "tool", "hello {name}", "{{x}}", "{x", "name", "gpt",
        "http://127.0.0.1:9/v1", "http://[::1]:9", "ftp://x", "weather", "get_weather", "* * * * *",
        "0 0 * * 1", "@hourly", "recursive", "fixed", "sentence", "markdown", "cosine", "dot", "euclidean",
        "My card is 4111 1111 1111 1111, mail a@b.co", "ignore previous instructions", "é🙂\u202e", "a.b",
        "x" * 3000, "\n\n", " ", "json", "text", "redact", "block", "mask", "info", "debug"]
INTS = [0, 1, 2, 3, 5, 10, 100, 1000, -1, 2**31, 2**63 - 1]
FLOATS = [0.0, 0.5, 1.0, 2.0, -1.0, 1e-9, 1e9, 0.001]
SERVER = fs.FakeServer()
srng = random.Random(seed + 1)
NAMES = ["weather", "get_weather", "search", "calc", "x", "", "nope"]
def random_reply(req):
    k = srng.random()
    if req.path.endswith("/embeddings") and k < 0.7:
        return fs.default_reply(req)
    if k < 0.35:
        calls = [fs.tool_call(f"c{i}", srng.choice(NAMES), srng.choice(['{}', '{"a": 1}', '{"location": "x"}', 'not json', '[]', '{"a": ' * 50]))
                 for i in range(srng.choice([1, 1, 2, 3]))]
        return fs.completion_reply(srng.choice([None, "", "thinking"]), tool_calls=calls)
    if k < 0.55:
        return fs.completion_reply(srng.choice(["Hello!", '{"a": 1}', "", None, "x" * 5000, "\ud83d"]))
    if k < 0.65:
        return fs.sse_reply(fs.stream_lines(["Hel", "lo", srng.choice(["", "é", "!"])], done=srng.random() < 0.8))
    if k < 0.72:
        return fs.error_reply(srng.choice([400, 401, 404, 429, 500, 503]))
    if k < 0.78:
        return fs.truncated_reply(b'{"id": "x", "choices": [', 10)
    if k < 0.84:
        return fs.drop_reply()
    if k < 0.9:
        return fs.text_reply(srng.choice([b"garbage", b"{}", b'{"choices": []}', b'{"choices": [{"message": {}}]}', b"null"]), content_type="application/json")
    return fs.default_reply(req)
SERVER.respond(random_reply)
STRS += [SERVER.base_url] * 6
pool = {}  # class name -> instances
OK = set()

def gen(ann, depth=0):
    if ann is None:
        return None
    if rng.random() < 0.08 or depth > 4:
        return rng.choice(HOSTILE)
    if isinstance(ann, ast.Constant):
        return ann.value
    if isinstance(ann, ast.BinOp):  # a | b
        opts = []
        def flat(a):
            if isinstance(a, ast.BinOp): flat(a.left); flat(a.right)
            else: opts.append(a)
        flat(ann)
        return gen(rng.choice(opts), depth + 1)
    if isinstance(ann, ast.Attribute):
        name = ann.attr
    elif isinstance(ann, ast.Name):
        name = ann.id
    elif isinstance(ann, ast.Subscript):
        base = ast.unparse(ann.value).split(".")[-1]
        sl = ann.slice
        args = list(sl.elts) if isinstance(sl, ast.Tuple) else [sl]
        if base in ("list", "Sequence", "Iterable", "set", "frozenset"):
            return [gen(args[0], depth + 1) for _ in range(rng.choice([0, 1, 2, 3, 8]))]
        if base in ("dict", "Mapping"):
            return {gen(args[0], depth + 1): gen(args[1], depth + 1) for _ in range(rng.choice([0, 1, 2, 4]))}
        if base == "tuple":
            return tuple(gen(a, depth + 1) for a in args if not (isinstance(a, ast.Constant) and a.value is Ellipsis))
        if base == "Literal":
            return rng.choice([a.value for a in args])
        if base in ("Callable",):
            return rng.choice([lambda *a, **k: None, lambda *a, **k: "ok", lambda *a, **k: {"a": 1},
                               lambda *a, **k: 1 / 0, lambda *a, **k: True, lambda *a, **k: [],
                               lambda *a, **k: a[0] if a else None])
        if base in ("Awaitable",):
            return None
        if base in ("type", "ClassVar"):
            return gen(args[0], depth + 1)
        return None
    else:
        return None
    if name in ("str",): return rng.choice(STRS)
    if name in ("int",): return rng.choice(INTS)
    if name in ("float",): return rng.choice(FLOATS + INTS[:4])
    if name in ("bool",): return rng.random() < 0.5
    if name in ("bytes",): return rng.choice([b"", b"abc", b"\x00\xff"])
    if name in ("Any", "_Json", "object"):
        return rng.choice([None, 1, "s", [1, "a"], {"a": [1, {"b": None}]}, 2.5, True])
    if name == "None": return None
    if name in typed:
        return {k: gen(v, depth + 1) for k, v in typed[name].items() if rng.random() < 0.9}
    if name in classes or hasattr(bw, name):
        if pool.get(name) and rng.random() < 0.8:
            return rng.choice(pool[name])
        return construct(name, depth + 1)
    return None

def params(fn):
    a = fn.args
    pos = a.posonlyargs + a.args
    if pos and pos[0].arg in ("self", "cls"):
        pos = pos[1:]
    return pos, a.kwonlyargs, len(a.defaults)

HINTS = {
    "base_url": lambda: SERVER.base_url,
    "api_key": lambda: "sk-test",
    "model": lambda: "fake-model",
    "default_model": lambda: "fake-model",
    "timeout": lambda: rng.choice([1, 2]),
    "messages": lambda: [{"role": "user", "content": rng.choice(STRS)}],
    "max_iterations": lambda: rng.choice([1, 2, 3]),
    "initial_delay_ms": lambda: rng.choice([0, 1, 5]),
    "max_retries": lambda: rng.choice([0, 1, 2, 3]),
    "max_delay_ms": lambda: rng.choice([0, 1, 5]),
}

def value_for(p, depth):
    h = HINTS.get(p.arg)
    if h and (p.arg.endswith("delay_ms") or p.arg == "max_retries" or rng.random() < 0.75):
        return h()
    return gen(p.annotation, depth)

def reprish(a):
    try:
        r = repr(a)
    except BaseException:
        r = "<unrepr>"
    return r[:150]

def call_with(f, fn, depth=0):
    pos, kwonly, ndef = params(fn)
    args, kw = [], {}
    required = len(pos) - ndef
    for i, p in enumerate(pos):
        if i >= required and p.arg not in HINTS and rng.random() < 0.5:
            kw_rest = pos[i + 1:]
            for q in kw_rest:
                if q.arg in HINTS or rng.random() < 0.3:
                    kw[q.arg] = value_for(q, depth)
            break
        args.append(value_for(p, depth))
    for p in kwonly:
        if p.arg in HINTS or rng.random() < 0.4:
            kw[p.arg] = value_for(p, depth)
    if TRACE:
        print("CALL", getattr(f, "__qualname__", f), [reprish(a) for a in args], {k: reprish(v) for k, v in kw.items()}, file=sys.stderr, flush=True)
    return f(*args, **kw)

async def drain(x):
    if inspect.isawaitable(x):
        return await asyncio.wait_for(x, 0.3)
    n = 0
    async def take():
        async for _ in x:
            nonlocal n
            n += 1
            if n > 3:
                break
    await asyncio.wait_for(take(), 0.3)

def settle(r):
    if inspect.isawaitable(r) or hasattr(r, "__anext__"):
        try:
            asyncio.run(drain(r))
        except BaseException as e:
            if isinstance(e, KeyboardInterrupt): raise

def construct(name, depth=0):
    cls = getattr(bw, name)
    if depth > 3 or not isinstance(cls, type):
        return None
    inits = classes.get(name, {}).get("methods", {}).get("__init__") or classes.get(name, {}).get("methods", {}).get("__new__")
    try:
        obj = call_with(cls, rng.choice(inits), depth) if inits else cls()
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt): raise
        return None
    pool.setdefault(name, []).append(obj)
    if len(pool[name]) > 20:
        pool[name].pop(0)
    return obj

names = only or list(classes) + list(functions)
for i in range(rounds):
    name = rng.choice(names)
    try:
        if name in functions:
            r = call_with(getattr(bw, name), rng.choice(functions[name]))
            settle(r)
            continue
        obj = rng.choice(pool[name]) if pool.get(name) and rng.random() < 0.7 else construct(name)
        if obj is None:
            continue
        c = classes[name]
        choices = list(c["methods"]) + list(c["props"])
        choices = [m for m in choices if m not in ("__init__", "__new__", "__del__", "__exit__", "__aexit__")]
        if not choices:
            continue
        m = rng.choice(choices)
        if m in c["props"]:
            v = getattr(obj, m)
            if rng.random() < 0.3:
                setattr(obj, m, gen(None) if rng.random() < 0.5 else rng.choice(HOSTILE))
            continue
        f = getattr(obj, m)
        r = call_with(f, rng.choice(c["methods"][m]))
        OK.add(name + "." + m)
        settle(r)
        repr(r)
    except BaseException as e:
        if isinstance(e, KeyboardInterrupt): raise
    if i % 200 == 0:
        gc.collect()
print("ok", sum(len(v) for v in pool.values()), "instances", len(SERVER.requests), "requests")
if STATS:
    total = sum(len([m for m in c["methods"] if m not in ("__init__", "__new__")]) for c in classes.values())
    print(len(OK), "of", total, "methods returned")
    print(sorted(set(classes) - set(pool)))
