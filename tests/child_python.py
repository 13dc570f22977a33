"""Child interpreters for tests of what happens at interpreter exit, and the table of calls
that release the GIL or call back into Python while a daemon thread is inside them.

Used by tests/test_exit_fork.py (a few operations, a few runs each) and by
bench/exit_sweep.py (every operation, many runs)."""

import textwrap

import child


def run_python(code, *, timeout=60, env=None):
    """Runs ``code`` (dedented) in a new interpreter that can import the test helpers;
    returns the CompletedProcess with text output."""
    return child.run_python(code=code, env=child.module_env(**(env or {})), timeout=timeout)


# Two short programs that used to abort (134) and crash (139) at exit.
REPRODUCERS = {
    "hooks": """
        import threading, time, brasswick
        hm = brasswick.HookManager()
        threading.Thread(target=lambda: [len(hm) for _ in iter(int, 1)], daemon=True).start()
        time.sleep(0.3)
    """,
    "tool": """
        import threading, time, brasswick
        t = brasswick.create_tool("t", "d", {"type": "object"}, lambda a: time.sleep(0.05))
        threading.Thread(target=lambda: [t.execute({}) for _ in iter(int, 1)], daemon=True).start()
        time.sleep(0.3)
    """,
}

# Set-up code for the operations below. `server` is a FakeServer answering every request.
_SERVER = """
from fake_server import FakeServer, completion, embeddings, model_list
server = FakeServer()
server.respond(completion("hi"), path="/chat/completions")
server.respond(lambda r: embeddings(r.json()["input"]), path="/embeddings")
server.respond(model_list(), path="/models")
client = brasswick.WickClient(api_key="k", base_url=server.base_url, default_model="m")
MSG = [{"role": "user", "content": "x"}]
"""
_HOOKS = """
hm = brasswick.HookManager()
hm.register("slow", lambda ctx: time.sleep(0.01))
ctx = brasswick.HookContext(brasswick.HookEvent.before_agent_start())
"""
_KNOWLEDGE = """
kb = brasswick.LocalKnowledgeBackend()
kb.upload([brasswick.Document(str(i), f"alpha beta gamma {i} " * 20) for i in range(200)])
"""
_INDEX = """
index = brasswick.VectorIndex()
index.add_batch([brasswick.EmbeddedDocument(str(i), "d", [float(i % 7), 1.0] * 64)
                 for i in range(2500)])
QUERY = [1.0, 0.5] * 64
"""
_TOOL = """
tool = brasswick.create_tool("t", "d", {"type": "object"}, lambda a: time.sleep(0.01))
reg = brasswick.ToolRegistry()
reg.register(tool)
executor = brasswick.ToolExecutor(reg)
CALL = {"id": "c1", "type": "function", "function": {"name": "t", "arguments": "{}"}}
"""

# name -> (set-up code, one call). Each runs in a loop on daemon threads while the
# interpreter exits.
OPERATIONS = {
    "HookManager.__len__": (_HOOKS, "len(hm)"),
    "HookManager.run": (_HOOKS, "hm.run(ctx)"),
    "HookManager.hook_names": (_HOOKS, "hm.hook_names()"),
    "HookManager.register": (_HOOKS, "hm.register('h', lambda c: None)"),
    "LocalKnowledgeBackend.search": (_KNOWLEDGE,
                                     "kb.search('beta', brasswick.SearchOptions())"),
    "LocalKnowledgeBackend.list": (_KNOWLEDGE, "kb.list(brasswick.ListOptions())"),
    "LocalKnowledgeBackend.stats": (_KNOWLEDGE, "kb.stats()"),
    "LocalKnowledgeBackend.upload": (_KNOWLEDGE, "kb.upload([brasswick.Document('x', 'y')])"),
    "chunk": ("TEXT = 'One sentence here. ' * 2000", "brasswick.chunk(TEXT, 200, 20)"),
    "VectorIndex.search": (_INDEX, "index.search(QUERY, 5)"),
    "VectorIndex.search_with_threshold": (_INDEX,
                                          "index.search_with_threshold(QUERY, 5, 0.1)"),
    "Tool.execute": (_TOOL, "tool.execute({})"),
    "ToolExecutor.execute": (_TOOL, "executor.execute('t', {})"),
    "ToolExecutor.execute_call": (_TOOL, "executor.execute_call(CALL)"),
    "ToolExecutor.execute_calls": (_TOOL, "executor.execute_calls([CALL, CALL])"),
    "WickClient.complete": (_SERVER, "client.complete(MSG)"),
    "WickClient.complete_with_retry": (_SERVER, "client.complete_with_retry(MSG)"),
    "WickClient.embed": (_SERVER, "client.embed('x')"),
    "WickClient.embed_batch": (_SERVER, "client.embed_batch(['x', 'y'])"),
    "WickClient.list_models": (_SERVER, "client.list_models()"),
}


def exit_script(setup, call, threads=2, linger=0.3):
    """A program that loops ``call`` on daemon threads and exits while they are inside it.
    It prints "ready" once every thread has completed one call."""
    return textwrap.dedent("""
        import sys, threading, time
        import brasswick
        {setup}
        started = threading.Semaphore(0)
        def loop():
            {call}
            started.release()
            while True:
                {call}
        for _ in range({threads}):
            threading.Thread(target=loop, daemon=True).start()
        for _ in range({threads}):
            started.acquire()
        print("ready", flush=True)
        time.sleep({linger})
    """).format(setup=textwrap.indent(textwrap.dedent(setup), "").strip(), call=call,
                threads=threads, linger=linger)


def run_exit(name, *, timeout=60):
    """Runs the exit program of operation ``name`` once; returns the CompletedProcess."""
    setup, call = OPERATIONS[name]
    return run_python(exit_script(setup, call), timeout=timeout)
