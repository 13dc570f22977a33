"""The demo is the tour of the library: it must keep working against the bundled dev server."""

import os
from pathlib import Path

from child import module_env, run_python

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demo_answers_with_a_python_tool_and_an_mcp_tool():
    env = module_env({k: v for k, v in os.environ.items()
                      if not k.startswith(("OPENAI_", "BRASSWICK_BASE_URL", "BRASSWICK_API_KEY"))})
    proc = run_python(str(DEMO), env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    # The guardrail let the question through and stopped the hostile input.
    assert "GuardrailResult(passed=True" in out and "injection detected" in out
    assert "[REDACTED]" in out and "jan@example.com" not in out
    # The knowledge search fed the template, and both kinds of tool answered.
    assert "retrieved:      shipping" in out
    assert "'tool': 'order_status'" in out and "'tool': 'multiply'" in out
    assert 'order_status said "shipped on Monday, arriving Thursday"; multiply said "36"' in out
    # One span per phase, each ended.
    spans = [line.split()[0] for line in out.split("spans:")[1].splitlines() if line.strip()]
    assert spans == ["guardrails", "retrieval", "agent"]
