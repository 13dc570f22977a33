import inspect

import pytest

import brasswick
from brasswick import PromptSkill, SkillConfig, SkillInput, SkillOutput

BUILTIN = {
    "get_summarize_skill": (
        "summarize",
        "Summarize text into a concise form",
        "You are a summarization assistant. Summarize the following text concisely while "
        "preserving the key points and main ideas. Be clear and direct.",
    ),
    "get_translate_skill": (
        "translate",
        "Translate text between languages",
        "You are a translation assistant. Translate the following text to {target_language}. "
        "Preserve the meaning, tone, and style of the original text.",
    ),
    "get_extract_skill": (
        "extract",
        "Extract structured information from text",
        "You are an information extraction assistant. Extract the requested information from "
        "the following text. Format the output as JSON.",
    ),
    "get_rewrite_skill": (
        "rewrite",
        "Rewrite text in a different style or tone",
        "You are a writing assistant. Rewrite the following text according to the specified "
        "style: {style}. Maintain the core meaning while adjusting the tone and presentation.",
    ),
    "get_qa_skill": (
        "qa",
        "Answer questions based on provided context",
        "You are a question answering assistant. Based on the provided context, answer the "
        "user's question accurately and concisely. If the answer cannot be determined from the "
        "context, say so.",
    ),
}


@pytest.mark.parametrize("function", list(BUILTIN))
def test_builtin_skills(function):
    name, description, prompt = BUILTIN[function]
    skill = getattr(brasswick, function)()
    assert isinstance(skill, PromptSkill)
    assert skill.name == name and repr(skill) == f"PromptSkill(name='{name}')"
    c = skill.config
    assert (c.name, c.description, c.system_prompt, c.version) == (name, description, prompt,
                                                                   "1.0.0")
    assert getattr(brasswick, function).__doc__.startswith("Get the built-in")


class TestSkillConfig:
    def test_fresh_config(self):
        c = SkillConfig("n", "d")
        assert (c.name, c.description, c.version, c.tags) == ("n", "d", "1.0.0", [])
        assert (c.model, c.system_prompt, c.max_tokens, c.temperature) == (None,) * 4
        assert repr(c) == "SkillConfig(name='n', description='d')"

    def test_builders(self):
        base = SkillConfig("n", "d")
        c = (
            base.with_model("m").with_system_prompt("p").with_temperature(0.7)
            .with_max_tokens(4294967295).with_tag("t").with_tag("t")
        )
        assert (c.model, c.system_prompt, c.max_tokens, c.tags) == ("m", "p", 4294967295,
                                                                    ["t", "t"])
        assert c.temperature == 0.699999988079071  # stored in single precision
        assert (base.model, base.tags, base.temperature) == (None, [], None)

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda: SkillConfig("n", 1), TypeError),
            (lambda: SkillConfig("n", "d").with_max_tokens(-1), OverflowError),
            (lambda: SkillConfig("n", "d").with_max_tokens(4294967296), OverflowError),
            (lambda: SkillConfig("n", "d").with_max_tokens("5"), TypeError),
            (lambda: SkillConfig("n", "d").with_temperature("hot"), TypeError),
            (lambda: SkillConfig("n", "d").with_tag(None), TypeError),
            (lambda: PromptSkill("not a config"), TypeError),
            (lambda: PromptSkill.simple("n", "d", 3), TypeError),
            (lambda: SkillInput(b"bytes"), TypeError),
            (lambda: SkillOutput("t").with_data({1: "non-str key"}), TypeError),
        ],
    )
    def test_wrong_types(self, call, error):
        with pytest.raises(error):
            call()


class TestPromptSkill:
    def test_simple_and_copies(self):
        s = PromptSkill.simple("n", "d", "be brief")
        assert (s.name, s.config.system_prompt) == ("n", "be brief")
        config = SkillConfig("x", "y").with_tag("a")
        skill = PromptSkill(config)
        assert skill.config.tags == ["a"] and skill.config is not skill.config
        assert PromptSkill.__doc__ == "A prompt-based skill."
        assert str(inspect.signature(PromptSkill.simple)) == "(name, description, system_prompt)"


class TestInputOutput:
    def test_input(self):
        i = SkillInput("hello")
        j = i.with_param("k", {"a": [1, 2.5, None]}).with_param("k2", True).with_param("k", 3)
        assert j.params == {"k": 3, "k2": True}
        assert i.params == {} and j.text == "hello"
        assert j.with_context({"doc": "x"}).params == j.params
        assert not hasattr(i, "context")

    @pytest.mark.parametrize("cls", [SkillInput, SkillOutput])
    @pytest.mark.parametrize(
        "text, shown", [("x" * 60, "x" * 50 + "..."), ("short", "short"),
                        ("x" * 49 + "€", "x" * 49 + "...")]
    )
    def test_repr(self, cls, text, shown):
        assert repr(cls(text)) == f"{cls.__name__}(text='{shown}')"

    def test_output_data(self):
        o = SkillOutput("t")
        assert o.data is None
        with_data = o.with_data({"items": [1, "two"]})
        assert with_data.data == {"items": [1, "two"]} and o.data is None
        assert with_data.with_data(None).data is None
