import inspect
import math

import pytest

# Imported under another name so that pytest does not try to collect it as a test class.
from brasswick import EvalResult, SuiteResult, SuiteStats
from brasswick import TestCase as Case


class TestEvalResult:
    @pytest.mark.parametrize(
        "score, passed, stored, shown",
        [
            (0.5, True, 0.5, "EvalResult(passed, score=0.5)"),
            (0.49, False, 0.49, "EvalResult(failed, score=0.49, reason='r')"),
            # pass/fail is decided on the score as given, then the score is clamped
            (1.7, True, 1.0, "EvalResult(passed, score=1)"),
            (3, True, 1.0, "EvalResult(passed, score=1)"),
            (-1, False, 0.0, "EvalResult(failed, score=0, reason='r')"),
            (math.inf, True, 1.0, "EvalResult(passed, score=1)"),
            (math.nan, False, 0.0, "EvalResult(failed, score=0, reason='r')"),
            (0.1 + 0.2, False, 0.30000000000000004, "EvalResult(failed, score=0.30000000000000004, reason='r')"),
        ],
    )
    def test_partial(self, score, passed, stored, shown):
        r = EvalResult.partial(score, "r")
        assert (r.is_passed(), r.score, r.reason) == (passed, stored, "r")
        assert repr(r) == shown

    @pytest.mark.parametrize(
        "result, passed, score, reason, shown",
        [
            (EvalResult.pass_result(), True, 1.0, None, "EvalResult(passed, score=1)"),
            (
                EvalResult.fail_result("too short"),
                False,
                0.0,
                "too short",
                "EvalResult(failed, score=0, reason='too short')",
            ),
            (
                EvalResult.partial(0.25, "too short"),
                False,
                0.25,
                "too short",
                "EvalResult(failed, score=0.25, reason='too short')",
            ),
            (EvalResult.partial(0.75, "close"), True, 0.75, "close", "EvalResult(passed, score=0.75)"),
            (EvalResult.fail_result(""), False, 0.0, "", "EvalResult(failed, score=0, reason='')"),
        ],
    )
    def test_constructors(self, result, passed, score, reason, shown):
        assert (result.is_passed(), result.score, result.reason) == (passed, score, reason)
        assert repr(result) == shown

    def test_partial_takes_score_first(self):
        assert EvalResult.partial(reason="x", score=0.9).score == 0.9
        with pytest.raises(TypeError):
            EvalResult.partial("x", 0.9)


class TestCaseRecord:
    def test_new_case(self):
        c = Case("What is 2+2?", "4")
        assert (c.input, c.expected, c.tags, c.weight) == ("What is 2+2?", "4", [], 1.0)

    @pytest.mark.parametrize(
        "text, shown",
        [
            ("What is the capital of France?", "What is the capital "),
            ("hi", "hi"),
            ("", ""),
            ("x" * 20, "x" * 20),
            # characters, not bytes: 20 two-byte and four-byte characters are kept whole
            ("é" * 25, "é" * 20),
            ("🦀" * 21 + "!", "🦀" * 20),
            ("a\u0301" * 11, "a\u0301" * 10),  # a combining mark counts on its own
        ],
    )
    def test_repr_shows_first_twenty_characters(self, text, shown):
        assert repr(Case(text, "x")) == f"TestCase(input='{shown}...', expected='x...')"
        assert repr(Case("x", text)) == f"TestCase(input='x...', expected='{shown}...')"

    def test_builders_copy(self):
        base = Case("in", "out")
        tagged = base.with_tag("math").with_tag("math").with_weight(-2.5).with_metadata("k", "v")
        tagged = tagged.with_metadata("k", "w")
        assert (tagged.tags, tagged.weight) == (["math", "math"], -2.5)
        assert (base.tags, base.weight) == ([], 1.0)
        assert (tagged.input, tagged.expected) == ("in", "out")
        assert math.isinf(base.with_weight(math.inf).weight)

    def test_tags_property_is_a_copy(self):
        c = Case("in", "out").with_tag("a")
        c.tags.append("b")
        assert c.tags == ["a"]


class TestSurface:
    def test_docstrings_and_signatures(self):
        assert Case.__doc__ == "Test case for evaluation."
        assert str(inspect.signature(Case)) == "(input, expected)"
        assert str(inspect.signature(Case.with_metadata)) == "(self, /, key, value)"
        assert str(inspect.signature(EvalResult.partial)) == "(score, reason)"
        assert EvalResult.pass_result.__doc__ == "Create a passed result (score = 1.0)."
        assert EvalResult.reason.__doc__ == "Get the reason (if failed)."
        assert SuiteStats.pass_rate.__doc__ == "Pass rate (0.0 - 1.0)."
        assert SuiteStats.duration_ms.__doc__ == "Duration in milliseconds."
        assert SuiteResult.stats.__doc__ == "Get suite statistics."
        assert SuiteResult.all_passed.__doc__ == "Check if all tests passed."

    @pytest.mark.parametrize("cls", [EvalResult, SuiteStats, SuiteResult])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize(
        "call",
        [
            lambda: Case("a", None),
            lambda: Case("a", "b").with_tag(1),
            lambda: Case("a", "b").with_weight("1"),
            lambda: Case("a", "b").with_metadata("k", 2),
            lambda: EvalResult.fail_result(None),
            lambda: EvalResult.partial(None, "r"),
        ],
    )
    def test_wrong_types(self, call):
        with pytest.raises(TypeError):
            call()
