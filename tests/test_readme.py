"""Runs every Python example of the README, so that the documentation keeps working.

Each example runs in a fresh interpreter from the repository root, configured through the
environment for a local fake model server; nothing leaves 127.0.0.1."""

import importlib.util
import os
import re

import pytest

import brasswick
from child import module_env, run_python
from fake_server import completion_reply, tool_call
from redis_support import RedisServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")

SUBSYSTEMS = [
    "Model client", "Streaming", "Tools, agents and hooks", "MCP", "Retrieval",
    "Prompts and skills", "Conversations and sessions", "Guardrails", "Observability",
    "Events and approvals", "Schedules, automation and workflows", "Routing and evaluation",
]


def examples():
    """(heading, code) for each ```python block, under the nearest heading above it."""
    heading, found = None, []
    for match in re.finditer(r"^(#+) ([^\n]+)$|^```python\n(.*?)^```$", open(README).read(),
                             re.MULTILINE | re.DOTALL):
        if match.group(2):
            heading = match.group(2).strip()
        else:
            found.append((heading, match.group(3)))
    return found


EXAMPLES = examples()


def script_agent(server):
    server.script(
        completion_reply(None, tool_calls=[tool_call("call_1", "get_weather", {"city": "Oslo"})]),
        completion_reply("It is sunny in Oslo, 21 degrees."),
        path="/chat/completions",
    )


def script_options(server):
    server.script(
        completion_reply('{"name": "Ada Lovelace", "born": 1815}'),
        completion_reply(None, tool_calls=[tool_call("call_1", "get_weather", {"city": "Oslo"})]),
        path="/chat/completions",
    )


def script_mcp_agent(server):
    server.script(
        completion_reply(None, tool_calls=[tool_call("call_1", "multiply", {"a": 6, "b": 7})]),
        completion_reply("6 times 7 is 42."),
        path="/chat/completions",
    )


SETUP = {"Tools, agents and hooks": script_agent, "Structured output and tool calls": script_options,
         "MCP": script_mcp_agent}
# Output that shows an example did what its text says.
EXPECTED = {
    "brasswick": ["Session(id='user-42', messages=1)"],
    "Streaming": ["Hello!"],
    "Tools, agents and hooks": [
        "{'celsius': 21, 'city': 'Oslo', 'forecast': 'sunny'}", "Invalid arguments: ",
        'calling get_weather with {"city": "Oslo"}', "It is sunny in Oslo, 21 degrees.",
    ],
    "MCP": ["['add', 'multiply']", "\n5\n", "6 times 7 is 42."],
    "Structured output and tool calls": [
        "{'name': 'Ada Lovelace', 'born': 1815}",
        "get_weather {'city': 'Oslo'} sunny in Oslo"],
    "Prompts and skills": ["Hello Ada Lovelace, welcome to brasswick!"],
    "Guardrails": ["[REDACTED]", "All guardrails passed!"],
    "Telemetry export": ["True\n", "collector: application/x-protobuf to /v1/traces"],
    "Sessions shared by several processes (Redis)": ["worker-1 answers turn 1",
                                                     "worker-2 answers turn 2"],
    "Metrics on a /metrics page": ["# TYPE orders_created counter\norders_created 3\n",
                                   'checkout_ms_bucket{le="+Inf"} 1'],
    "Routing and evaluation": ["hello there -> greeter", "compile error -> coder",
                               "I need a refund -> billing", "joke -> generalist"],
}


def test_every_subsystem_has_an_example():
    assert [h for h, _ in EXAMPLES if h in SUBSYSTEMS] == SUBSYSTEMS


@pytest.mark.parametrize("heading,code", EXAMPLES, ids=[h for h, _ in EXAMPLES])
def test_example_runs(heading, code, fake_server, tmp_path):
    if heading == "MCP" and importlib.util.find_spec("mcp") is None:
        pytest.skip("the example MCP server needs the mcp package")
    SETUP.get(heading, lambda server: None)(fake_server)
    env = module_env(
        {k: v for k, v in os.environ.items()
         if not k.startswith(("BRASSWICK_", "OPENAI_", "ANTHROPIC_", "ZEL_", "OTEL_"))},
        OPENAI_API_KEY="sk-readme",
        OPENAI_BASE_URL=fake_server.base_url,
        HOME=str(tmp_path),  # no per-user configuration file
    )
    redis = RedisServer() if "REDIS_URL" in code else None
    if redis is not None:
        env["REDIS_URL"] = redis.url()
    try:
        proc = run_python(code=code, cwd=ROOT, env=env)
    finally:
        if redis is not None:
            redis.close()
    assert proc.returncode == 0, proc.stderr
    for text in EXPECTED.get(heading, []):
        assert text in proc.stdout, proc.stdout
