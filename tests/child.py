"""Running Python code in a fresh interpreter that imports this same build of brasswick."""
import os
import subprocess
import sys
import textwrap

import brasswick


TESTS = os.path.dirname(os.path.abspath(__file__))


def module_env(base=None, **extra):
    """`base` (default: this process's environment) plus `extra`, with PYTHONPATH leading to
    the directory this test run imports brasswick from, then to the test helpers."""
    env = dict(os.environ if base is None else base)
    env.update(extra)
    env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.path.dirname(brasswick.__file__), TESTS, env.get("PYTHONPATH")]))
    return env


def run_python(*args, code=None, env=None, cwd=None, timeout=120):
    """Runs `python [-c code] args...` to completion and returns the CompletedProcess (text
    output captured). `code` is dedented; `env` defaults to module_env()."""
    argv = [sys.executable]
    if code is not None:
        argv += ["-c", textwrap.dedent(code)]
    return subprocess.run([*argv, *args], env=module_env() if env is None else env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)
