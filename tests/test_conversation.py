import inspect

import pytest

from brasswick import (
    CompactingConversation,
    ConversationConfig,
    ManagedConversation,
    SummarizationStrategy,
)


def config(max_tokens=10, preserve_recent=2, strategy=None):
    c = ConversationConfig()
    c.max_tokens = max_tokens
    c.preserve_recent = preserve_recent
    if strategy is not None:
        c.strategy = strategy
    return c


def filled(c, contents):
    conv = CompactingConversation(c)
    for i, text in enumerate(contents):
        (conv.add_user if i % 2 == 0 else conv.add_assistant)(text)
    return conv


class TestManaged:
    @pytest.mark.parametrize(
        "role, content, tokens",
        [("user", "Hello", 3), ("assistant", "", 3), ("user", "", 2), ("user", "é" * 10, 7)],
    )
    def test_token_estimate(self, role, content, tokens):
        m = ManagedConversation()
        getattr(m, f"add_{role}_message")(content)
        assert m.estimated_tokens() == tokens

    def test_system_message_is_kept_apart(self):
        m = ManagedConversation()
        m.set_system("be nice")  # (6 + 7) // 4 + 1 = 4
        assert (m.len(), m.is_empty(), m.estimated_tokens()) == (0, True, 4)
        m.add_user_message("Hello")
        m.set_system("sys")  # replaces: (6 + 3) // 4 + 1 = 3
        assert m.messages() == [
            {"role": "system", "content": "sys"},
            {"role": "user", "content": "Hello"},
        ]
        assert repr(m) == "ManagedConversation(messages=1, tokens=~6)"

    def test_clear(self):
        m = ManagedConversation()
        m.set_system("s")
        m.add_user_message("u")
        m.clear(keep_system=True)
        assert m.messages() == [{"role": "system", "content": "s"}] and m.len() == 0
        m.clear()
        assert m.messages() == [] and m.estimated_tokens() == 0

    def test_surface(self):
        assert ManagedConversation.__doc__ == "Managed conversation with token tracking."
        assert str(inspect.signature(ManagedConversation.clear)) == "(self, /, keep_system=False)"
        assert str(inspect.signature(CompactingConversation)) == "(config=None)"
        with pytest.raises(TypeError):
            ManagedConversation().add_user_message(None)
        with pytest.raises(TypeError):
            ManagedConversation().clear(keep_system="yes")


class TestConfig:
    def test_defaults_and_setters(self):
        c = ConversationConfig()
        assert (c.max_tokens, c.target_tokens, c.preserve_recent) == (8000, 4000, 4)
        assert repr(c.strategy) == "SummarizationStrategy(Summarize)"
        c.max_tokens, c.target_tokens, c.preserve_recent = 1, 2, 3
        c.strategy = SummarizationStrategy.keep_recent()
        assert (c.max_tokens, c.target_tokens, c.preserve_recent) == (1, 2, 3)
        assert repr(c) == "ConversationConfig(max_tokens=1, target_tokens=2)"
        assert repr(c.strategy) == "SummarizationStrategy(KeepRecent)"

    @pytest.mark.parametrize(
        "field, value, error",
        [
            ("max_tokens", "10", TypeError),
            ("max_tokens", 1.5, TypeError),
            ("preserve_recent", -1, OverflowError),
            ("strategy", "keep_recent", TypeError),
        ],
    )
    def test_setter_rejects(self, field, value, error):
        with pytest.raises(error):
            setattr(ConversationConfig(), field, value)

    @pytest.mark.parametrize(
        "make, name",
        [
            (SummarizationStrategy.keep_recent, "KeepRecent"),
            (SummarizationStrategy.summarize, "Summarize"),
            (SummarizationStrategy.chunked_summary, "ChunkedSummary"),
            (SummarizationStrategy.preserve_system, "PreserveSystem"),
        ],
    )
    def test_strategies(self, make, name):
        assert repr(make()) == f"SummarizationStrategy({name})"

    def test_strategy_has_no_constructor(self):
        with pytest.raises(TypeError):
            SummarizationStrategy()

    def test_config_is_copied_into_conversation(self):
        c = config(max_tokens=3)
        conv = CompactingConversation(c)
        c.max_tokens = 1000
        conv.add_user("Hello")  # 3 tokens
        conv.add_user("Hello")
        assert conv.needs_compaction()


class TestCompaction:
    def test_threshold_is_strict(self):
        conv = filled(config(max_tokens=6), ["Hello", ""])  # 3 + 3
        assert not conv.needs_compaction()
        assert repr(conv) == "CompactingConversation(tokens=~6, needs_compaction=false)"
        conv.add_user("")  # + 2
        assert conv.needs_compaction()
        assert repr(conv) == "CompactingConversation(tokens=~8, needs_compaction=true)"

    def test_default_config(self):
        conv = CompactingConversation()
        conv.add_user("x" * 32000)
        assert conv.token_count() == 8002 and conv.needs_compaction()

    def test_keep_recent_drops_oldest(self):
        conv = filled(config(strategy=SummarizationStrategy.keep_recent()),
                      ["one", "two", "three", "four", "five"])
        assert conv.compact() is None
        assert conv.messages() == [
            {"role": "assistant", "content": "four"},
            {"role": "user", "content": "five"},
        ]

    @pytest.mark.parametrize(
        "strategy",
        [None, SummarizationStrategy.chunked_summary(), SummarizationStrategy.preserve_system()],
    )
    def test_digest(self, strategy):
        conv = filled(config(strategy=strategy), ["Hello", "two", "three", "four", "five"])
        conv.compact()
        msgs = conv.messages()
        assert msgs[0] == {
            "role": "system",
            "content": "Previous conversation context:\n[Previous conversation summary]\n"
            "- User: Hello\n- Assistant: two\n- User: three\n",
        }
        assert [m["content"] for m in msgs[1:]] == ["four", "five"]
        # the digest is not counted as a message
        assert conv.token_count() == 4 + 3

    def test_two_digests_and_long_contents(self):
        long = "a" * 199 + "é" + "b" * 100  # byte 200 falls inside "é"
        conv = filled(config(max_tokens=5, preserve_recent=1), ["x" * 300, long, "c"])
        conv.compact()
        conv.add_assistant("d" * 40)
        conv.compact()
        assert conv.messages()[0]["content"] == (
            "Previous conversation context:\n"
            "[Previous conversation summary]\n"
            f"- User: {'x' * 200}...\n- Assistant: {'a' * 199}...\n"
            "\n\n"
            "[Previous conversation summary]\n- User: c\n"
        )
        assert [m["content"] for m in conv.messages()[1:]] == ["d" * 40]

    @pytest.mark.parametrize("strategy", [None, SummarizationStrategy.keep_recent()])
    def test_nothing_older_than_preserved(self, strategy):
        conv = filled(config(max_tokens=1, preserve_recent=3, strategy=strategy), ["a", "b", "c"])
        before = conv.messages()
        conv.compact()
        assert conv.messages() == before and conv.needs_compaction()

    def test_within_budget_changes_nothing(self):
        conv = filled(config(max_tokens=100, preserve_recent=0), ["a", "b"])
        conv.compact()
        assert len(conv.messages()) == 2

    def test_preserve_zero_and_single_step(self):
        # everything becomes digest; a still-large result is not compacted again
        conv = filled(config(max_tokens=2, preserve_recent=0), ["aaaa", "bbbb"])
        conv.compact()
        assert [m["role"] for m in conv.messages()] == ["system"]
        assert conv.token_count() == 0

    def test_keep_recent_zero(self):
        conv = filled(config(max_tokens=2, preserve_recent=0,
                             strategy=SummarizationStrategy.keep_recent()), ["aaaa", "bbbb"])
        conv.compact()
        assert conv.messages() == [] and conv.token_count() == 0
