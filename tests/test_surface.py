"""The module's documented surface: docstrings, text signatures and the type stubs."""

import inspect
import os
import site
import types

import pytest

import brasswick
from child import module_env, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_INSTANTIATION = "cannot create 'brasswick.{}' instances"

# Members documented by their text signature alone (an empty description), and properties
# that carry no docstring. Everything else must explain itself.
SIGNATURE_ONLY = {
    *{f"EventType.{n}" for n in (
        "agent_start agent_end agent_step agent_error tool_call tool_result tool_error "
        "llm_request llm_response llm_error custom").split()},
    *{f"AgentState.{n}" for n in
       "idle thinking executing_tool waiting_for_human completed error stopped".split()},
    *{f"StepType.{n}" for n in "is_think is_tool_call is_tool_result is_response is_error".split()},
    *{f"StepResult.{n}" for n in "is_done has_tool_calls is_error".split()},
}
UNDOCUMENTED_PROPERTIES = {
    *{f"SkillConfig.{n}" for n in
       "name description version tags model system_prompt max_tokens temperature".split()},
    "SkillInput.text", "SkillInput.params", "SkillOutput.text", "SkillOutput.data",
    *{f"PromptConfig.{n}" for n in "name template description category tags".split()},
}


def public_items():
    return [(n, o) for n, o in vars(brasswick).items() if not n.startswith("_")]


def members():
    """(qualified name, kind, object) for every method, static method and property."""
    out = []
    for name, cls in public_items():
        if not isinstance(cls, type):
            continue
        for attr, raw in vars(cls).items():
            if attr.startswith("__"):
                continue
            if isinstance(raw, staticmethod):
                out.append((f"{name}.{attr}", "static", getattr(cls, attr)))
            elif isinstance(raw, types.GetSetDescriptorType):
                out.append((f"{name}.{attr}", "property", raw))
            else:
                out.append((f"{name}.{attr}", "method", raw))
    return out


MEMBERS = members()


def test_exemptions_name_real_members():
    names = {q for q, _, _ in MEMBERS}
    assert SIGNATURE_ONLY <= names
    assert UNDOCUMENTED_PROPERTIES <= names


def name_problems(name, obj):
    doc = obj.__doc__
    if not (doc and doc.strip()):
        return "no docstring"
    # CPython strips a well-formed "sig\n--\n\n" prefix; a leftover marker means it was malformed.
    if "\n--\n" in doc:
        return "malformed text signature"
    if not isinstance(obj, type):
        return None if obj.__text_signature__ is not None else "no text signature"
    if obj.__text_signature__ is not None:
        return "self in constructor signature" if "self" in inspect.signature(obj).parameters else None
    try:
        obj()
    except TypeError as e:
        return None if str(e) == NO_INSTANTIATION.format(name) else f"constructor: {e}"
    return "instantiable without a constructor signature"


def member_problems(qualname, kind, obj):
    doc = obj.__doc__
    if kind == "property":
        return None if bool(doc) != (qualname in UNDOCUMENTED_PROPERTIES) else f"doc {doc!r}"
    if obj.__text_signature__ is None:
        return "no text signature"
    if "\n--\n" in (doc or ""):
        return "malformed text signature"
    if bool(doc) == (qualname in SIGNATURE_ONLY):
        return f"doc {doc!r}"
    params = list(inspect.signature(obj).parameters)
    if (params[:1] == ["self"]) != (kind == "method"):
        return f"{kind} with parameters {params}"
    return None


def test_every_module_name_is_documented():
    problems = {n: p for n, o in public_items() if (p := name_problems(n, o))}
    assert problems == {}


def test_every_member_is_documented():
    problems = {q: p for q, k, o in MEMBERS if (p := member_problems(q, k, o))}
    assert problems == {}


def stub_environment(tmp_path):
    """Where type checkers look for the stub of the module under test. An installed module
    has its stub package in site-packages (found without help); a module run from the build
    tree has a copy of the stub beside it, which MYPYPATH points at."""
    module_dir = os.path.dirname(brasswick.__file__)
    assert os.path.isfile(os.path.join(module_dir, "brasswick.pyi")), "stub not beside module"
    env = {**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "mypy-cache")}
    env.pop("MYPYPATH", None)
    installed = os.path.realpath(module_dir) in map(os.path.realpath, site.getsitepackages())
    if installed:
        assert os.path.isfile(os.path.join(module_dir, "brasswick-stubs", "__init__.pyi"))
    else:
        env["MYPYPATH"] = module_dir
    return env


def run_tool(args, env, cwd):
    proc = run_python("-m", *args, env=env, cwd=cwd, timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


class TestStubs:
    def test_stubtest_finds_no_difference(self, tmp_path):
        pytest.importorskip("mypy")
        code, out = run_tool(["mypy.stubtest", "brasswick"], stub_environment(tmp_path), tmp_path)
        assert code == 0, out

    def test_typed_example_passes_strict_checking(self, tmp_path):
        pytest.importorskip("mypy")
        example = os.path.join(ROOT, "examples", "typed_usage.py")
        env = stub_environment(tmp_path)
        code, out = run_tool(["mypy", "--strict", example], env, tmp_path)
        assert code == 0, out
        proc = run_python(example, env=module_env(env))
        assert proc.returncode == 0, proc.stderr

    def test_stub_rejects_misuse(self, tmp_path):
        """The stub is precise enough to catch the usual mistakes, not merely permissive."""
        pytest.importorskip("mypy")
        bad = tmp_path / "bad.py"
        bad.write_text(
            "import brasswick\n"
            "brasswick.chunk('x', size='big')\n"
            "c = brasswick.WickClient()\n"
            "c.complete([{'content': 'no role'}])\n"
            "n: int = c.complete([{'role': 'user'}])['choices'][0]['message']['content']\n"
            "async def f(s: brasswick.SessionStore) -> str:\n"
            "    return (await s.get('x')).id\n"
        )
        code, out = run_tool(["mypy", "--strict", str(bad)], stub_environment(tmp_path), tmp_path)
        assert code == 1
        lines = [line for line in out.splitlines() if ": error:" in line]
        assert sorted({int(line.split(":")[1]) for line in lines}) == [2, 4, 5, 7], out
