import asyncio
import enum
import gc
import json
import logging
import re
import sys
import threading
import time

import pytest

from brasswick import (
    AgentConfig,
    AsyncWickClient,
    HookManager,
    HookResult,
    StepResult,
    StepType,
    ToolCallingAgent,
    ToolRegistry,
    create_tool,
)
from fake_server import completion, error_reply, json_reply, stall_reply, tool_call

CHAT = "/chat/completions"
NUMBERS = {"type": "object", "properties": {"a": {"type": "integer"}, "b": {"type": "integer"}},
           "required": ["a", "b"]}


def asks(*calls, content=None, **kw):
    """A model reply asking for tool calls: each call is (id, name, arguments)."""
    return completion(content, tool_calls=[tool_call(*c) for c in calls], **kw)


def registry(**funcs):
    reg = ToolRegistry()
    for name, func in funcs.items():
        reg.register(create_tool(name, f"the {name} tool", NUMBERS if name == "add" else {},
                                 func))
    return reg


def add(args):
    return args["a"] + args["b"]


@pytest.fixture
def make_agent(fake_server):
    def make(tools=None, **kw):
        client = AsyncWickClient(api_key="sk-test", base_url=fake_server.base_url,
                                 default_model="m0")
        return ToolCallingAgent(client, tools if tools is not None else registry(add=add), **kw)
    return make


def chat_bodies(server):
    return [r.json() for r in server.requests if r.path.endswith(CHAT)]


async def call_in_thread(fn, timeout=10.0):
    """fn() on a daemon thread while the loop keeps running; fails instead of hanging the
    suite if it never returns."""
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("v", fn()), daemon=True)
    t.start()
    await until(lambda: not t.is_alive(), timeout)
    return out["v"]


async def until(predicate, timeout=5.0):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, "condition not reached"
        await asyncio.sleep(0.01)


class TestConstruction:
    def test_surface(self, make_agent):
        assert ToolCallingAgent.__text_signature__ == (
            "(client, tools, config=None, system_prompt=None, max_steps=None, hooks=None, "
            "preserve_history=None)")
        assert ToolCallingAgent.__doc__.startswith(
            "A tool-calling agent that can execute multi-step tasks.")
        agent = make_agent()
        assert repr(agent) == "ToolCallingAgent(name='agent', state=idle)"
        assert (agent.name(), agent.config().max_steps, str(agent.state())) == ("agent", 10, "idle")
        assert agent.history() == [] and agent.conversation_messages() == []

    async def test_options_apply_in_order(self, make_agent, fake_server):
        config = AgentConfig("planner").with_system_prompt("from config").with_max_steps(3)
        agent = make_agent(config=config, system_prompt="override", max_steps=5)
        assert agent.name() == "planner"
        assert (agent.config().system_prompt, agent.config().max_steps) == ("override", 5)
        assert await agent.run("hi") == "Hello!"
        assert chat_bodies(fake_server)[0]["messages"][0] == {"role": "system",
                                                              "content": "override"}

    async def test_tools_are_copied_at_construction(self, make_agent, fake_server):
        reg = registry(add=add)
        agent = make_agent(reg)
        reg.register(create_tool("late", "too late", {}, lambda a: 1))
        fake_server.script(asks(("c1", "late", "{}")), completion("ok"))
        assert await agent.run("go") == "ok"
        body = chat_bodies(fake_server)[1]
        assert [t["function"]["name"] for t in body["tools"]] == ["add"]
        assert body["messages"][-1]["content"] == '{"error": "Tool \'late\' not found"}'

    async def test_tool_schema_refs_resolve_in_what_the_model_gets(self, make_agent, fake_server):
        pydantic = pytest.importorskip("pydantic")
        Priority = enum.Enum("Priority", {"low": "low", "high": "high"})
        Attendee = pydantic.create_model("Attendee", name=(str, ...), email=(str | None, None))
        Meeting = pydantic.create_model("Meeting", title=(str, ...), priority=(Priority, ...),
                                        attendees=(list[Attendee], ...))
        Args = pydantic.create_model("Args", meeting=(Meeting, ...), backup=(Meeting | None, None))
        schema = Args.model_json_schema()
        assert "$defs" in schema
        reg = ToolRegistry()
        reg.register(create_tool("plan", "plan a meeting", schema, lambda a: "planned"))
        assert await make_agent(reg).run("plan it") == "Hello!"
        [offered] = chat_bodies(fake_server)[0]["tools"]
        parameters = offered["function"]["parameters"]
        refs = []

        def resolve(node):
            if isinstance(node, dict):
                if "$ref" in node:
                    target = parameters
                    for part in node["$ref"].removeprefix("#/").split("/"):
                        target = target[part]  # KeyError: a reference that points nowhere
                    refs.append(node["$ref"])
                for value in node.values():
                    resolve(value)
            elif isinstance(node, list):
                for value in node:
                    resolve(value)

        resolve(parameters)
        assert sorted(set(refs)) == ["#/$defs/Attendee", "#/$defs/Meeting", "#/$defs/Priority"]

    @pytest.mark.parametrize("kwargs, error", [
        ({"client": "nope"}, TypeError),
        ({"tools": {}}, TypeError),
        ({"config": "cfg"}, TypeError),
        ({"system_prompt": 1}, TypeError),
        ({"max_steps": -1}, OverflowError),
        ({"max_steps": 1.5}, TypeError),
        ({"hooks": [print]}, TypeError),
        ({"preserve_history": "yes"}, TypeError),
    ])
    def test_bad_arguments(self, fake_server, kwargs, error):
        args = {"client": AsyncWickClient(api_key="k", base_url=fake_server.base_url),
                "tools": ToolRegistry(), **kwargs}
        with pytest.raises(error):
            ToolCallingAgent(**args)

    def test_run_argument_errors_start_nothing(self, make_agent, fake_server):
        agent = make_agent()
        with pytest.raises(TypeError):
            agent.run(1)
        with pytest.raises(RuntimeError):
            agent.run("no loop")
        with pytest.raises(KeyError, match="Missing 'role' key"):
            agent.load_history([{"role": "user", "content": "a"}, {"content": "b"}])
        with pytest.raises(TypeError):
            agent.load_history(({"role": "user", "content": "a"},))
        assert agent.conversation_messages() == [] and fake_server.requests == []


class TestRunLoop:
    async def test_tool_round_trip(self, make_agent, fake_server):
        config = AgentConfig("calc").with_max_tokens(64).with_temperature(0.7)
        agent = make_agent(config=config)
        fake_server.script(asks(("c1", "add", {"a": 2, "b": 3})), completion("5"))
        assert await agent.run("2+3?") == "5"

        first, second = chat_bodies(fake_server)
        assert first["model"] == "m0"
        assert (first["max_tokens"], first["temperature"]) == (64, 0.699999988079071)
        assert "tool_choice" not in first
        assert first["tools"] == [{"type": "function", "function": {
            "name": "add", "description": "the add tool", "parameters": NUMBERS}}]
        assert second["messages"] == [
            {"role": "user", "content": "2+3?"},
            {"role": "assistant", "tool_calls": [
                {"id": "c1", "type": "function",
                 "function": {"name": "add", "arguments": '{"a": 2, "b": 3}'}}]},
            {"role": "tool", "content": "5", "tool_call_id": "c1"},
        ]
        assert agent.conversation_messages() == [
            {"role": "user", "content": "2+3?"},
            {"role": "assistant", "content": None},
            {"role": "tool", "content": "5"},
            {"role": "assistant", "content": "5"},
        ]
        assert str(agent.state()) == "completed"

    async def test_calls_run_in_order_and_failures_go_back_to_the_model(self, make_agent,
                                                                        fake_server):
        seen = []

        def record(args):
            seen.append(args)
            return None

        def boom(args):
            raise ValueError("boom")

        agent = make_agent(registry(add=add, record=record, boom=boom))
        fake_server.script(
            asks(("c1", "record", {"n": 1}), ("c2", "missing", "{}"), ("c3", "boom", "{}"),
                 ("c4", "add", {"a": 1}), ("c5", "add", "{not json"), ("c6", "record", {"n": 2}),
                 content="working on it"),
            completion("done"))
        assert await agent.run("go") == "done"
        assert seen == [{"n": 1}, {"n": 2}]
        messages = chat_bodies(fake_server)[1]["messages"]
        assert messages[1]["content"] == "working on it"
        tool_messages = [(m["tool_call_id"], m["content"]) for m in messages[2:]]
        assert tool_messages[:3] == [
            ("c1", "null"),
            ("c2", '{"error": "Tool \'missing\' not found"}'),
            ("c3", '{"error": "Tool execution failed: ValueError: boom"}'),
        ]
        assert tool_messages[3][1].startswith('{"error": "Invalid arguments: ')
        assert tool_messages[4][1].startswith('{"error": "Failed to parse arguments: ')
        assert tool_messages[5] == ("c6", "null")
        step = agent.history()[0]
        assert str(step.step_type) == "tool_call:record, missing, boom, add, add, record"

    @pytest.mark.parametrize("wanted, offered", [
        (["echo"], ["echo"]),
        (["echo", "add", "echo"], ["add", "echo"]),
        (["nothing"], None),
    ])
    async def test_config_tools_restrict_the_offer(self, make_agent, fake_server, wanted,
                                                   offered):
        config = AgentConfig("a")
        for name in wanted:
            config = config.with_tool(name)
        agent = make_agent(registry(add=add, echo=lambda a: a), config=config)
        await agent.run("hi")
        body = chat_bodies(fake_server)[0]
        names = sorted(t["function"]["name"] for t in body["tools"]) if "tools" in body else None
        assert names == offered

    async def test_no_tools_field_without_tools(self, make_agent, fake_server):
        await make_agent(ToolRegistry()).run("hi")
        assert "tools" not in chat_bodies(fake_server)[0]

    @pytest.mark.parametrize("max_steps", [0, 1, 3])
    async def test_step_limit(self, make_agent, fake_server, max_steps):
        fake_server.respond(asks(("c", "add", {"a": 1, "b": 1})), path=CHAT)
        ends = []
        hooks = HookManager()
        hooks.register("end", lambda c: ends.append(c.data) if str(c.event) == "after_agent_end"
                       else None)
        agent = make_agent(max_steps=max_steps, hooks=hooks)
        with pytest.raises(RuntimeError, match=rf"^Maximum steps \({max_steps}\) exceeded$"):
            await agent.run("loop forever")
        assert len(chat_bodies(fake_server)) == max_steps
        assert len(agent.history()) == max_steps
        assert ends[0]["total_steps"] == max_steps
        assert agent.conversation_messages()[0] == {"role": "user", "content": "loop forever"}

    @pytest.mark.parametrize("reply, message", [
        (error_reply(500, "overloaded"), "LLM error: [500] overloaded"),
        (error_reply(404, "gone"), "LLM error: [404] Model 'gone' not found"),
        (json_reply({**completion("x"), "choices": []}), "No response from LLM"),
        (json_reply({"id": "x"}), "LLM error: Network error: "),
    ])
    async def test_model_failures(self, make_agent, fake_server, reply, message):
        fake_server.script(reply)
        agent = make_agent()
        with pytest.raises(RuntimeError, match="^" + re.escape(message)):
            await agent.run("hi")
        assert str(agent.state()) == "thinking"
        assert agent.history() == []

    async def test_second_run_needs_reset(self, make_agent, fake_server):
        agent = make_agent()
        await agent.run("first")
        with pytest.raises(RuntimeError, match="^Agent did not produce a response$"):
            await agent.run("second")
        assert len(chat_bodies(fake_server)) == 1
        assert agent.conversation_messages()[-1] == {"role": "user", "content": "second"}

        agent.set_preserve_history(True)
        agent.reset()
        assert (str(agent.state()), agent.history()) == ("idle", [])
        assert await agent.run("third") == "Hello!"
        sent = [m["content"] for m in chat_bodies(fake_server)[-1]["messages"]]
        assert sent == ["first", "Hello!", "second", "third"]

        agent.set_preserve_history(False)
        agent.reset()
        assert agent.conversation_messages() == []

    async def test_stop_and_clear_history(self, make_agent, fake_server):
        agent = make_agent()
        await agent.run("hi")
        agent.clear_history()
        assert agent.history() == [] and len(agent.conversation_messages()) == 2
        agent.reset()
        agent.stop()
        assert repr(agent) == "ToolCallingAgent(name='agent', state=stopped)"
        with pytest.raises(RuntimeError, match="^Agent did not produce a response$"):
            await agent.run("again")
        assert len(chat_bodies(fake_server)) == 1

    async def test_run_with_history_and_load_history(self, make_agent, fake_server):
        agent = make_agent()
        agent.load_history([{"role": "system", "content": "be terse"},
                            {"role": "assistant"}])
        history = [{"role": "user", "content": "earlier", "ignored": 1},
                   {"role": "assistant", "content": "noted"}]
        with pytest.raises(KeyError):
            agent.run_with_history("now", history + [{"content": "no role"}])
        with pytest.raises(TypeError):
            agent.run_with_history("now", [{"role": "user", "content": None}])
        assert len(agent.conversation_messages()) == 2

        assert await agent.run_with_history("now", history) == "Hello!"
        assert chat_bodies(fake_server)[0]["messages"] == [
            {"role": "system", "content": "be terse"},
            {"role": "assistant"},
            {"role": "user", "content": "earlier"},
            {"role": "assistant", "content": "noted"},
            {"role": "user", "content": "now"},
        ]


class TestSteps:
    async def test_step_records(self, make_agent, fake_server):
        fake_server.script(
            asks(("c1", "add", {"a": 1, "b": 2}), ("c2", "mul", "{}"),
                 usage={"prompt_tokens": 7, "completion_tokens": 3, "total_tokens": 10}),
            completion("3", usage=False))
        agent = make_agent()
        await agent.run("go")
        tools_step, answer_step = agent.history()

        assert tools_step.step_number == 0
        st = tools_step.step_type
        assert (st.is_tool_call(), st.is_response(), st.tool_name(), str(st)) == (
            True, False, "add, mul", "tool_call:add, mul")
        r = tools_step.result
        assert (r.has_tool_calls(), r.is_done(), r.response(), repr(r)) == (
            True, False, None, "StepResult(ToolCalls)")
        assert (tools_step.prompt_tokens, tools_step.completion_tokens,
                tools_step.total_tokens) == (7, 3, 10)
        assert isinstance(tools_step.duration_ms, int) and tools_step.duration_ms >= 0
        assert repr(tools_step) == (
            f"AgentStep(step=0, type=tool_call:add, mul, duration_ms={tools_step.duration_ms})")

        assert answer_step.step_number == 1
        assert (answer_step.step_type.is_response(), answer_step.step_type.tool_name(),
                str(answer_step.step_type)) == (True, None, "response")
        r = answer_step.result
        assert (r.is_done(), r.response(), r.is_error(), r.error_message(), repr(r)) == (
            True, "3", False, None, "StepResult(Done)")
        assert answer_step.prompt_tokens is None and answer_step.total_tokens is None

    async def test_steps_are_copies(self, make_agent):
        agent = make_agent()
        await agent.run("hi")
        first = agent.history()
        agent.clear_history()
        assert len(first) == 1 and first[0].result.response() == "Hello!"

    @pytest.mark.parametrize("cls", [StepType, StepResult])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()


class HookLog:
    """A hook recording (event, data) for every event; `answers` maps an event to the answer
    given there (a HookResult, or a callable of the context)."""

    def __init__(self, answers=None):
        self.events = []
        self.answers = answers or {}

    def __call__(self, ctx):
        event = str(ctx.event)
        self.events.append((event, ctx.data))
        answer = self.answers.get(event)
        return answer(ctx) if callable(answer) else answer


def with_hook(make_agent, log, **kw):
    hooks = HookManager()
    hooks.register("log", log)
    return make_agent(hooks=hooks, **kw)


class TestHooks:
    async def test_event_sequence(self, make_agent, fake_server):
        log = HookLog()
        agent = with_hook(make_agent, log, config=AgentConfig("calc"))
        fake_server.script(asks(("c1", "add", {"a": 2, "b": 3})), completion("5"))
        await agent.run("2+3?")
        assert log.events == [
            ("before_agent_start", {"agent_id": "calc"}),
            ("before_agent_step", {"step_index": 0}),
            ("before_llm_request", {"model": "m0", "message_count": 1}),
            ("after_llm_response", {"content": "", "tool_call_count": 1, "prompt_tokens": 10,
                                    "completion_tokens": 5}),
            ("before_tool_call", {"tool": "add", "arguments": '{"a": 2, "b": 3}'}),
            ("after_tool_call", {"tool": "add", "result": "5"}),
            ("after_agent_step", {"step_index": 0, "step_type": "tool_call:add"}),
            ("before_agent_step", {"step_index": 1}),
            ("before_llm_request", {"model": "m0", "message_count": 3}),
            ("after_llm_response", {"content": "5", "tool_call_count": 0, "prompt_tokens": 10,
                                    "completion_tokens": 5}),
            ("after_agent_step", {"step_index": 1, "step_type": "response"}),
            ("after_agent_end", {"agent_id": "calc", "final_answer": "5", "total_steps": 1}),
        ]

    async def test_generated_agent_id(self, make_agent):
        log = HookLog()
        await with_hook(make_agent, log).run("hi")
        assert re.fullmatch(r"agent_[0-9a-f]+_[0-9a-f]{4,}", log.events[0][1]["agent_id"])

    @pytest.mark.parametrize("event, requests, memory_roles, ended", [
        ("before_agent_start", 0, [], False),
        ("before_agent_step", 0, ["user"], True),
        ("before_llm_request", 0, ["user"], True),
        ("before_tool_call", 1, ["user", "assistant"], True),
    ])
    async def test_abort(self, make_agent, fake_server, event, requests, memory_roles, ended):
        fake_server.script(asks(("c1", "add", {"a": 1, "b": 1}), ("c2", "add", {"a": 2, "b": 2})))
        calls = []
        reg = registry(add=lambda a: calls.append(a) or 0)
        # before_tool_call aborts on the second call, after the first tool has run.
        log = HookLog({event: lambda c: HookResult.abort("blocked")
                       if event != "before_tool_call" or c.data["arguments"].startswith('{"a": 2')
                       else None})
        agent = with_hook(make_agent, log, tools=reg)
        with pytest.raises(RuntimeError, match="^blocked$"):
            await agent.run("go")
        assert len(chat_bodies(fake_server)) == requests
        assert [m["role"] for m in agent.conversation_messages()] == memory_roles
        assert len(calls) == (1 if event == "before_tool_call" else 0)
        assert (log.events[-1] == ("after_agent_end", {
            "agent_id": log.events[0][1]["agent_id"], "final_answer": "blocked",
            "total_steps": 0})) == ended
        assert agent.history() == []

    @pytest.mark.parametrize("answer", [
        HookResult.abort("ignored"),
        HookResult.skip(),
        HookResult.skip_with({"x": 1}),
        HookResult.continue_with([1]),
        "junk",
        42,
    ])
    async def test_other_answers_do_not_change_the_flow(self, make_agent, fake_server, answer):
        after_only = answer if isinstance(answer, HookResult) and answer.is_abort() else None
        answers = {e: after_only for e in ("after_llm_response", "after_tool_call",
                                           "after_agent_step", "after_agent_end")}
        if after_only is None:
            answers = {e: answer for e in ("before_agent_start", "before_agent_step",
                                           "before_llm_request", "before_tool_call",
                                           "after_llm_response", "after_tool_call")}
        fake_server.script(asks(("c1", "add", {"a": 2, "b": 3})), completion("5"))
        agent = with_hook(make_agent, HookLog(answers))
        assert await agent.run("go") == "5"
        assert len(agent.history()) == 2

    async def test_raising_hook_is_reported_and_ignored(self, make_agent, fake_server, capfd):
        def bad(ctx):
            raise ValueError("hook broke")

        hooks = HookManager()
        hooks.register("bad", bad)
        agent = make_agent(hooks=hooks)
        assert await agent.run("hi") == "Hello!"
        assert "Hook 'bad' error: ValueError: hook broke" in capfd.readouterr().err

    async def test_hooks_registered_later_are_seen(self, make_agent):
        hooks = HookManager()
        agent = make_agent(hooks=hooks)
        hooks.register("late", lambda c: HookResult.abort("late hook"))
        with pytest.raises(RuntimeError, match="^late hook$"):
            await agent.run("hi")


@pytest.fixture
def spans(caplog):
    caplog.set_level(logging.DEBUG, logger="brasswick")

    def collect(name=None):
        return [(r.span, r.fields) for r in caplog.records
                if hasattr(r, "span") and (name is None or r.span == name)]
    return collect


class TestTelemetry:
    async def test_spans_and_fields(self, make_agent, fake_server, spans, monkeypatch):
        monkeypatch.delenv("BRASSWICK_OTEL_CAPTURE_PROMPTS", raising=False)
        config = AgentConfig("calc").with_model("m1").with_temperature(0.5).with_max_tokens(9)
        agent = make_agent(config=config)
        fake_server.script(asks(("c1", "add", {"a": 2, "b": 3})), completion("5", usage=False))
        await agent.run("go")
        assert [name for name, _ in spans()] == [
            "gen_ai.completion", "mcp.tool_call", "agent.step", "gen_ai.completion", "agent.step"]
        (_, step0), (_, step1) = spans("agent.step")
        assert step0 == {"agent.name": "calc", "agent.step.number": 0,
                         "gen_ai.request.model": "m1"}
        assert step1["agent.step.number"] == 1
        (_, c0), (_, c1) = spans("gen_ai.completion")
        assert c0 == {"gen_ai.system": "zelai", "gen_ai.request.model": "m1",
                      "gen_ai.request.temperature": 0.5, "gen_ai.request.max_tokens": 9,
                      "gen_ai.request.message_count": 1, "gen_ai.usage.input_tokens": 10,
                      "gen_ai.usage.output_tokens": 5, "gen_ai.usage.total_tokens": 15,
                      "gen_ai.response.finish_reasons": "tool_calls"}
        assert "gen_ai.usage.input_tokens" not in c1 and c1["gen_ai.request.message_count"] == 3
        [(_, tool)] = spans("mcp.tool_call")
        assert tool["mcp.tool.name"] == "add" and tool["mcp.tool.call_id"] == "c1"
        assert tool["mcp.tool.result_size_bytes"] == 1
        assert isinstance(tool["mcp.tool.duration_ms"], int)

    async def test_default_model_and_failed_call(self, make_agent, fake_server, spans):
        fake_server.script(error_reply(500, "down"))
        with pytest.raises(RuntimeError):
            await make_agent().run("hi")
        [(_, step)] = spans("agent.step")
        [(_, completion_span)] = spans("gen_ai.completion")
        assert step["gen_ai.request.model"] == ""
        assert completion_span["gen_ai.request.model"] == "m0"
        assert "gen_ai.request.temperature" not in completion_span
        assert "gen_ai.response.finish_reasons" not in completion_span

    @pytest.mark.parametrize("value, on", [
        ("1", True), ("on", True), ("YES", True), ("True", True),
        ("", False), ("0", False), (" true", False), ("enabled", False), (None, False),
    ])
    async def test_prompt_capture_switch(self, make_agent, fake_server, spans, monkeypatch,
                                         value, on):
        if value is None:
            monkeypatch.delenv("BRASSWICK_OTEL_CAPTURE_PROMPTS", raising=False)
        else:
            monkeypatch.setenv("BRASSWICK_OTEL_CAPTURE_PROMPTS", value)
        await make_agent(system_prompt="sys").run("hi")
        [(_, fields)] = spans("gen_ai.completion")
        if on:
            assert json.loads(fields["gen_ai.prompts"]) == [
                {"role": "system", "content": "sys"}, {"role": "user", "content": "hi"}]
            assert fields["gen_ai.completion.content"] == "Hello!"
        else:
            assert "gen_ai.prompts" not in fields and "gen_ai.completion.content" not in fields

    @pytest.mark.parametrize("text, kept", [
        ("a" * 4096, "a" * 4096),
        ("a" * 5000, "a" * 4096),
        ("a" * 4095 + "é" + "b" * 10, "a" * 4095),
        ("a" * 4094 + "€" + "b" * 10, "a" * 4094),
    ])
    async def test_capture_truncation(self, make_agent, fake_server, spans, monkeypatch, text,
                                      kept):
        monkeypatch.setenv("BRASSWICK_OTEL_CAPTURE_PROMPTS", "true")
        fake_server.script(completion(text))
        assert await make_agent().run("hi") == text
        [(_, fields)] = spans("gen_ai.completion")
        captured = fields["gen_ai.completion.content"]
        assert captured == (kept if kept == text else kept + "…[truncated]")
        assert len(captured.encode()) <= 4096 + 14


class TestConcurrency:
    async def test_sync_methods_wait_for_a_run_that_needs_the_gil(self, make_agent, fake_server):
        def slow(args):
            time.sleep(0.2)
            return "slow"

        agent = make_agent(registry(slow=slow))
        fake_server.script(asks(("c1", "slow", "{}")), completion("done"))
        task = asyncio.ensure_future(agent.run("go"))
        await until(lambda: fake_server.requests)
        # Blocks the loop thread until the run ends; the Python tool still gets the GIL.
        assert [str(s.step_type) for s in agent.history()] == ["tool_call:slow", "response"]
        assert repr(agent) == "ToolCallingAgent(name='agent', state=completed)"
        assert await task == "done"

    async def test_same_agent_runs_one_at_a_time(self, make_agent, fake_server):
        fake_server.script(completion("first"), path=CHAT)
        agent = make_agent()
        results = await asyncio.gather(agent.run("a"), agent.run("b"), return_exceptions=True)
        # Either run may take the lock first (they start on different runtime threads); the
        # other then finds the agent finished.
        answers = [r for r in results if isinstance(r, str)]
        errors = [str(r) for r in results if isinstance(r, RuntimeError)]
        assert answers == ["first"]
        assert errors == ["Agent did not produce a response"]
        assert len(chat_bodies(fake_server)) == 1

    async def test_tools_and_hooks_may_use_their_agent(self, make_agent, fake_server):
        seen = {}

        def inspect(args):
            seen["state"] = str(agent.state())
            seen["roles"] = [m["role"] for m in agent.conversation_messages()]
            seen["repr"] = repr(agent)
            agent.run("nested")  # refused: it could never get the lock
            return 1

        hooks = HookManager()
        hooks.register("h", lambda c: seen.setdefault("hook_steps", len(agent.history())))
        agent = make_agent(registry(inspect=inspect), hooks=hooks)
        fake_server.script(asks(("c1", "inspect", "{}")), completion("ok"))
        assert await agent.run("go") == "ok"
        assert seen == {"state": "executing_tool", "roles": ["user", "assistant"],
                        "repr": "ToolCallingAgent(name='agent', state=executing_tool)",
                        "hook_steps": 0}
        tool_message = chat_bodies(fake_server)[1]["messages"][-1]["content"]
        assert "cannot start a run from its own tool or hook" in tool_message

    async def test_cancelled_run_releases_the_agent(self, make_agent, fake_server):
        fake_server.script(stall_reply())
        agent = make_agent()
        task = asyncio.ensure_future(agent.run("hi"))
        await until(lambda: fake_server.requests)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert str(await call_in_thread(agent.state)) == "thinking"
        await until(lambda: fake_server.disconnects == 1)
        agent.reset()
        assert await agent.run("again") == "Hello!"

    async def test_cancel_while_waiting_for_the_lock(self, make_agent, fake_server):
        fake_server.script(json_reply(completion("late"), delay=0.3))
        agent = make_agent()
        first = asyncio.ensure_future(agent.run("a"))
        await until(lambda: fake_server.requests)
        second = asyncio.ensure_future(agent.run("b"))
        await asyncio.sleep(0.05)
        second.cancel()
        assert await first == "late"
        with pytest.raises(asyncio.CancelledError):
            await second
        assert [m["content"] for m in agent.conversation_messages()] == ["a", "late"]

    async def test_many_agents_on_one_loop(self, make_agent, fake_server):
        def model(req):
            messages = req.json()["messages"]
            if messages[-1]["role"] == "tool":
                return completion(f"sum {messages[-1]['content']}")
            n = int(messages[-1]["content"])
            return asks(("c1", "add", {"a": n, "b": 1}))

        fake_server.respond(model, path=CHAT)
        agents = [make_agent() for _ in range(40)]
        results = await asyncio.gather(*(a.run(str(i)) for i, a in enumerate(agents)))
        assert results == [f"sum {i + 1}" for i in range(40)]

    async def test_dropping_the_agent_mid_run(self, make_agent, fake_server):
        fake_server.script(json_reply(completion("still here"), delay=0.1))
        task = asyncio.ensure_future(make_agent().run("hi"))
        gc.collect()
        assert await task == "still here"


def test_callables_are_released_with_the_agent(fake_server):
    def tool(args):
        return 1

    def hook(ctx):
        return None

    before = (sys.getrefcount(tool), sys.getrefcount(hook))
    hooks = HookManager()
    hooks.register("h", hook)
    client = AsyncWickClient(api_key="k", base_url=fake_server.base_url)
    fake_server.script(asks(("c1", "tool", "{}")), completion("ok"))
    agent = ToolCallingAgent(client, registry(tool=tool), hooks=hooks)

    async def go():
        return await agent.run("hi")

    assert asyncio.run(go()) == "ok"
    del agent, hooks
    gc.collect()
    # The run's last reference to the agent may be dropped on a runtime thread just after
    # the result was delivered.
    deadline = time.monotonic() + 5
    while (sys.getrefcount(tool), sys.getrefcount(hook)) != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert (sys.getrefcount(tool), sys.getrefcount(hook)) == before
