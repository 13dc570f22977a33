import pytest

from brasswick import (
    AgentConfig,
    AgentMemory,
    AgentState,
    AgentStep,
    AsyncWickClient,
    StepResult,
    StepType,
    ToolCallingAgent,
    ToolRegistry,
)

STATES = [
    "idle",
    "thinking",
    "executing_tool",
    "waiting_for_human",
    "completed",
    "error",
    "stopped",
]


async def sampling_sent(server, config):
    """The max_tokens and temperature fields of the request an agent with `config` sends."""
    client = AsyncWickClient(api_key="k", base_url=server.base_url)
    await ToolCallingAgent(client, ToolRegistry(), config=config).run("hi")
    body = server.last.json()
    return {k: body[k] for k in ("max_tokens", "temperature") if k in body}


class TestAgentConfig:
    def test_defaults(self):
        c = AgentConfig("planner")
        assert (c.name, c.model, c.system_prompt, c.max_steps, c.tools) == (
            "planner", None, None, 10, [])
        assert repr(c) == "AgentConfig(name='planner', max_steps=10)"
        assert not hasattr(c, "temperature") and not hasattr(c, "max_tokens")

    @pytest.mark.parametrize(
        "build, attr, value",
        [
            (lambda c: c.with_model("gpt-x"), "model", "gpt-x"),
            (lambda c: c.with_system_prompt("be brief"), "system_prompt", "be brief"),
            (lambda c: c.with_tool("calc"), "tools", ["calc"]),
            (lambda c: c.with_tool("calc").with_tool("calc"), "tools", ["calc", "calc"]),
            (lambda c: c.with_max_steps(0), "max_steps", 0),
            (lambda c: c.with_max_steps(2**64 - 1), "max_steps", 2**64 - 1),
        ],
    )
    def test_builders_return_changed_copies(self, build, attr, value):
        original = AgentConfig("a")
        before = (original.model, original.system_prompt, original.max_steps, original.tools)
        changed = build(original)
        assert changed is not original
        assert getattr(changed, attr) == value
        assert changed.name == "a"
        after = (original.model, original.system_prompt, original.max_steps, original.tools)
        assert after == before

    @pytest.mark.parametrize(
        "build, sent",
        [
            (lambda c: c.with_max_tokens(2**32 - 1), {"max_tokens": 2**32 - 1}),
            (lambda c: c.with_max_tokens(0), {"max_tokens": 0}),
            (lambda c: c.with_temperature(0.7), {"temperature": 0.699999988079071}),
            (lambda c: c.with_temperature(0.5).with_max_tokens(3),
             {"temperature": 0.5, "max_tokens": 3}),
        ],
    )
    async def test_sampling_builders_return_changed_copies(self, fake_server, build, sent):
        # These settings have no getters: what an agent sends shows them.
        original = AgentConfig("a")
        changed = build(original)
        assert changed is not original
        assert await sampling_sent(fake_server, changed) == sent
        assert await sampling_sent(fake_server, original) == {}

    def test_builders_keep_earlier_settings(self):
        c = AgentConfig("a").with_model("m").with_tool("t").with_max_steps(3)
        c = c.with_system_prompt("p")
        assert (c.model, c.tools, c.max_steps, c.system_prompt) == ("m", ["t"], 3, "p")
        assert repr(c) == "AgentConfig(name='a', max_steps=3)"

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: AgentConfig(1), TypeError),
            (lambda: AgentConfig(), TypeError),
            (lambda: AgentConfig("a").with_model(None), TypeError),
            (lambda: AgentConfig("a").with_tool(["t"]), TypeError),
            (lambda: AgentConfig("a").with_max_steps(-1), OverflowError),
            (lambda: AgentConfig("a").with_max_steps(1.5), TypeError),
            (lambda: AgentConfig("a").with_max_tokens(2**32), OverflowError),
            (lambda: AgentConfig("a").with_max_tokens(-1), OverflowError),
            (lambda: AgentConfig("a").with_temperature("hot"), TypeError),
        ],
    )
    def test_bad_arguments(self, call, error):
        with pytest.raises(error):
            call()


class TestAgentMemory:
    @pytest.mark.parametrize(
        "role, stored",
        [
            ("system", "system"),
            ("assistant", "assistant"),
            ("user", "user"),
            ("tool", "user"),
            ("System", "user"),
            ("", "user"),
        ],
    )
    def test_roles(self, role, stored):
        m = AgentMemory()
        assert m.add_message(role, "hello") is None
        assert m.messages() == [{"role": stored, "content": "hello"}]

    def test_short_term(self):
        m = AgentMemory()
        assert repr(m) == "AgentMemory(messages=0)"
        m.add_message("user", "hi")
        m.add_message("assistant", "")
        assert m.message_count() == 2
        assert repr(m) == "AgentMemory(messages=2)"
        assert m.messages() == [
            {"role": "user", "content": "hi"},
            {"role": "assistant", "content": ""},
        ]
        m.remember("fact", 1)
        assert m.clear_short_term() is None
        assert m.messages() == [] and m.message_count() == 0
        assert m.recall("fact") == 1

    def test_long_term(self):
        m = AgentMemory()
        assert m.recall("never") is None
        assert m.forget("never") is None
        value = {"list": [1, "two", None, 2.5], "nested": {"ok": True}}
        assert m.remember("k", value) is None
        recalled = m.recall("k")
        assert recalled == value and recalled is not value
        recalled["list"].append(3)
        assert m.recall("k") == value
        m.remember("k", "replaced")
        assert m.recall("k") == "replaced"
        m.forget("k")
        assert m.recall("k") is None

    @pytest.mark.parametrize(
        "value, recalled",
        [
            ((1, 2), "(1, 2)"),
            ({1, 2}, "{1, 2}"),
            (float("nan"), None),
            (2**70, float(2**70)),
            (-5, -5),
        ],
    )
    def test_values_go_through_json(self, value, recalled):
        m = AgentMemory()
        m.remember("k", value)
        assert m.recall("k") == recalled

    @pytest.mark.parametrize(
        "call",
        [
            lambda m: m.remember("k", {1: "a"}),
            lambda m: m.remember(1, "v"),
            lambda m: m.add_message("user", None),
            lambda m: m.add_message(None, "x"),
            lambda m: m.recall(None),
        ],
    )
    def test_type_errors(self, call):
        m = AgentMemory()
        with pytest.raises(TypeError):
            call(m)
        assert m.message_count() == 0 and m.recall("k") is None


class TestAgentState:
    @pytest.mark.parametrize("name", STATES)
    def test_text_forms(self, name):
        state = getattr(AgentState, name)()
        assert str(state) == name
        assert state == getattr(AgentState, name)()
        assert not (state != getattr(AgentState, name)())

    def test_comparisons(self):
        assert AgentState.idle() != AgentState.stopped()
        assert not (AgentState.idle() == AgentState.stopped())
        assert AgentState.idle() != "idle"
        assert not (AgentState.idle() == "idle")
        with pytest.raises(TypeError):
            AgentState.idle() < AgentState.stopped()
        assert repr(AgentState.idle()).startswith("<brasswick.AgentState object")


def test_step_records_have_no_constructor():
    for cls in (AgentState, StepType, StepResult, AgentStep):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "obj, signature",
    [
        (AgentConfig, "(name)"),
        (AgentConfig.with_max_steps, "($self, max_steps)"),
        (AgentConfig.with_temperature, "($self, temperature)"),
        (AgentMemory, "()"),
        (AgentMemory.add_message, "($self, role, content)"),
        (AgentMemory.remember, "($self, key, value)"),
        (AgentState.waiting_for_human, "()"),
        (StepType.tool_name, "($self)"),
        (StepResult.error_message, "($self)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature
