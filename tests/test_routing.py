import inspect
import math
import struct

import pytest

from brasswick import (
    CommonIntents,
    Intent,
    IntentRoute,
    IntentRouter,
    OrchestrationResult,
    OrchestrationStrategy,
    OrchestratorConfig,
    RoutingDecision,
)


def f32(x):
    """The 32-bit float nearest to x, widened back: what the module's scores read as."""
    return struct.unpack("f", struct.pack("f", x))[0]


COMMON = ["greeting", "question", "code", "search", "task"]


def router_of(*routes, min_confidence=None, default=None):
    r = IntentRouter()
    for route in routes:
        r = r.route(route)
    if min_confidence is not None:
        r = r.min_confidence(min_confidence)
    if default is not None:
        r = r.default_agent(default)
    return r


def outcome(decision):
    if decision is None:
        return None
    return decision.agent, decision.confidence, decision.alternatives


@pytest.fixture
def greeter():
    return router_of(CommonIntents.greeting("greeter"))


@pytest.fixture
def common_router():
    return router_of(*(getattr(CommonIntents, name)(name) for name in COMMON))


class TestWorkedExamples:
    def test_greeting(self, greeter):
        d = greeter.classify_and_route("Hello there!")
        assert repr(d) == "RoutingDecision(agent='greeter', confidence=0.76500005)"
        assert outcome(d) == ("greeter", f32(0.76500005), [])

    def test_alternative_from_pattern_inside_the_intent_name(self, common_router):
        d = common_router.classify_and_route("please create a new task")
        assert repr(d) == "RoutingDecision(agent='task', confidence=0.76500005)"
        assert outcome(d) == ("task", f32(0.76500005), [("question", f32(0.68))])
        assert repr(d.alternatives[0][1]) == "0.6800000071525574"


class TestMatching:
    @pytest.mark.parametrize(
        "route, text",
        [
            ("question", "the whole thing"),  # who inside whole
            ("question", "really?"),
            ("greeting", "this one"),  # hi inside this
            ("search", "LOOK UP the address"),
        ],
    )
    def test_keywords_match_as_substrings(self, route, text):
        r = router_of(getattr(CommonIntents, route)("agent"), min_confidence=0)
        assert r.classify_and_route(text).agent == "agent"
        assert r.classify_and_route("xyz") is None

    @pytest.mark.parametrize(
        "pattern, keyword, text",
        [
            ("BILLING", "REFUND", "billing refund"),
            ("billing", "refund", "BILLING REFUND"),
            ("ÉCOLE", "Straße", "école STRASSE straße"),
            # full lower-casing: a capital sigma ending a word becomes the final form ς,
            # and İ becomes i followed by a combining dot
            ("ΟΔΌΣ", "οδος", "ΟΔΌΣ ΟΔΟΣ"),
            ("İSTANBUL", "İzmir", "i\u0307stanbul i\u0307zmir"),
        ],
    )
    def test_case_insensitive_with_full_unicode_lowering(self, pattern, keyword, text):
        r = router_of(IntentRoute("a").pattern(pattern).keyword(keyword))
        # pattern and keyword both hit: 0.85 classified, 0.9 routed
        assert outcome(r.classify_and_route(text)) == ("a", f32(0.76500005), [])

    def test_route_without_patterns_names_the_intent_after_its_agent(self):
        # The intent is named "helper"; only the second route has a pattern that fits it.
        r = router_of(
            IntentRoute("helper").keyword("refund"),
            IntentRoute("other").pattern("HELPER"),
            min_confidence=0,
        )
        d = r.classify_and_route("refund")
        classified = f32(0.25 + f32(0.05))
        assert outcome(d) == (
            "other",
            f32(classified * f32(0.8)),
            [("helper", f32(classified * f32(0.1)))],
        )


class TestRanking:
    @pytest.mark.parametrize(
        "routes, expected",
        [
            # equal priority: higher routing confidence wins (0.765 over 0.68)
            (["plain", "boosted"], ("boosted", ["plain"])),
            # priority beats confidence
            (["plain+10", "boosted"], ("plain", ["boosted"])),
            (["boosted-1", "plain"], ("plain", ["boosted"])),
            # equal priority and confidence: route order decides
            (["plain", "plain2"], ("plain", ["plain2"])),
            (["plain2", "plain"], ("plain2", ["plain"])),
            (["plain2", "plain", "boosted"], ("boosted", ["plain2", "plain"])),
        ],
    )
    def test_order(self, routes, expected):
        make = {
            "plain": IntentRoute("plain").pattern("billing"),
            "plain2": IntentRoute("plain2").pattern("billing"),
            "plain+10": IntentRoute("plain").pattern("billing").priority(10),
            "boosted": IntentRoute("boosted").pattern("billing").keyword("refund"),
            "boosted-1": IntentRoute("boosted").pattern("billing").keyword("refund").priority(-1),
        }
        r = router_of(*(make[n] for n in routes), min_confidence=0)
        d = r.classify_and_route("billing refund")
        assert (d.agent, [a for a, _ in d.alternatives]) == expected

    def test_priority_only_among_routes_above_the_threshold(self):
        low = IntentRoute("low").pattern("billing").priority(10)
        high = IntentRoute("high").pattern("billing").keyword("refund")
        # low routes at 0.68, high at 0.765
        assert router_of(low, high).classify_and_route("billing refund").agent == "low"
        d = router_of(low, high, min_confidence=0.7).classify_and_route("billing refund")
        assert outcome(d) == ("high", f32(0.76500005), [])

    def test_clamped_ties_stable_and_at_most_three_alternatives(self):
        # Route i carries i keywords; the intent classifies at 1.0, so route confidences are
        # 0.8, 0.9, then 1.0 (and 1.1, 1.2 clamped to 1.0).
        words = ["k1", "k2", "k3", "k4"]
        routes = [IntentRoute(f"r{i}").pattern("billing").keywords(words[:i]) for i in range(5)]
        d = router_of(*routes).classify_and_route("billing k1 k2 k3 k4")
        assert outcome(d) == (
            "r2",
            1.0,
            [("r3", 1.0), ("r4", 1.0), ("r1", f32(f32(0.8) + f32(0.1)))],
        )


class TestThresholdAndDefault:
    @pytest.mark.parametrize(
        "min_confidence, text, agent",
        [
            (-3, "good morning", "greeter"),  # routed at 0.27: passes a threshold of 0
            (0.5, "good morning", None),
            (0.27, "good morning", "greeter"),  # 0.3f * 0.9f is exactly 0.27f: inclusive
            (0.2700001, "good morning", None),
            (7, "hello hi hey", "greeter"),  # routed at exactly 1.0: passes a threshold of 1
            (7, "Hello there!", None),
            (math.nan, "good morning", "greeter"),
        ],
    )
    def test_min_confidence_is_clamped(self, greeter, min_confidence, text, agent):
        d = greeter.min_confidence(min_confidence).classify_and_route(text)
        assert (d and d.agent) == agent

    @pytest.mark.parametrize(
        "routes, text, min_confidence, expected",
        [
            # too weak a match falls back with the classification's own confidence
            ([CommonIntents.greeting("greeter")], "Hello there!", 0.9, ("fallback", f32(0.85), [])),
            ([CommonIntents.greeting("greeter")], "xyz", None, ("fallback", 0.0, [])),
            ([], "anything", None, ("fallback", 0.0, [])),
            ([], "", 0, ("fallback", 0.0, [])),
        ],
    )
    def test_default_agent(self, routes, text, min_confidence, expected):
        r = router_of(*routes, min_confidence=min_confidence)
        assert r.classify_and_route(text) is None
        d = r.default_agent("fallback").classify_and_route(text)
        assert outcome(d) == expected

    def test_default_agent_repr_prints_shortest_float(self):
        d = router_of(CommonIntents.greeting("g"), min_confidence=0.9, default="f")
        assert repr(d.classify_and_route("Hello there!")) == (
            "RoutingDecision(agent='f', confidence=0.85)"
        )
        assert repr(router_of(default="f").classify_and_route("x")) == (
            "RoutingDecision(agent='f', confidence=0)"
        )


class TestIntent:
    @pytest.mark.parametrize(
        "value, stored, shown",
        [
            (2.5, 1.0, "1"),
            (-1, 0.0, "0"),
            (0.85, f32(0.85), "0.85"),
            (math.inf, 1.0, "1"),
            (math.nan, 0.0, "0"),
        ],
    )
    def test_confidence_is_clamped(self, value, stored, shown):
        i = Intent("greeting", "hi").confidence(value)
        assert i.confidence_score == stored
        assert repr(i) == f"Intent(name='greeting', confidence={shown})"

    def test_new_intent_and_builders(self):
        i = Intent("greeting", "Hello")
        assert (i.name, i.input, i.confidence_score) == ("greeting", "Hello", 1.0)
        assert repr(i) == "Intent(name='greeting', confidence=1)"
        j = i.metadata("k", "v").confidence(0.25)
        assert j is not i and i.confidence_score == 1.0 and j.confidence_score == 0.25
        assert (j.name, j.input) == ("greeting", "Hello")


class TestIntentRoute:
    def test_patterns_kept_as_given_and_builders_copy(self):
        r = IntentRoute("greeter")
        r2 = r.pattern("Hello").patterns(["HI", "hey"]).keyword("X").keywords(["Y"]).priority(-4)
        assert repr(r) == "IntentRoute(agent='greeter', patterns=[])"
        assert repr(r2) == 'IntentRoute(agent=\'greeter\', patterns=["Hello", "HI", "hey"])'
        assert r2.agent == "greeter"

    def test_repr_patterns_in_debug_form(self):
        r = IntentRoute("a").pattern('say "hi"\\\n')
        assert repr(r) == r"""IntentRoute(agent='a', patterns=["say \"hi\"\\\n"])"""

    @pytest.mark.parametrize(
        "make, patterns, keywords",
        [
            (CommonIntents.greeting, ["greeting", "hello", "hi", "hey"],
             ["hello", "hi", "hey", "good morning", "good afternoon", "good evening"]),
            (CommonIntents.question, ["question", "help", "ask", "query"],
             ["what", "how", "why", "when", "where", "who", "?", "help", "explain"]),
            (CommonIntents.code, ["code", "programming", "development"],
             ["code", "function", "class", "bug", "error", "compile", "debug", "refactor"]),
            (CommonIntents.search, ["search", "find", "lookup"],
             ["search", "find", "look up", "lookup", "query"]),
            (CommonIntents.task, ["task", "action", "do", "execute"],
             ["create", "delete", "update", "add", "remove", "run", "execute"]),
        ],
    )
    def test_common_intents(self, make, patterns, keywords):
        route = make("agent")
        shown = ", ".join(f'"{p}"' for p in patterns)
        assert repr(route) == f"IntentRoute(agent='agent', patterns=[{shown}])"
        # every keyword is live: each alone routes (weakly) to the agent
        r = router_of(route, min_confidence=0)
        for k in keywords:
            assert r.classify_and_route(k.upper()).agent == "agent"


class TestRouterValues:
    def test_builders_leave_receiver_unchanged(self):
        base = IntentRouter()
        routed = base.route(CommonIntents.greeting("g"))
        assert base.classify_and_route("hello") is None
        assert routed.classify_and_route("hello").agent == "g"
        assert routed.min_confidence(1).default_agent("d").classify_and_route("hello").agent == "d"
        assert routed.classify_and_route("hello").agent == "g"
        assert repr(base) == "IntentRouter()"


class TestOrchestrationRecords:
    @pytest.mark.parametrize(
        "make, name",
        [
            (OrchestrationStrategy.intent_based, "IntentBased"),
            (OrchestrationStrategy.round_robin, "RoundRobin"),
            (OrchestrationStrategy.fixed, "Fixed"),
            (OrchestrationStrategy.adaptive, "Adaptive"),
        ],
    )
    def test_strategy_in_config(self, make, name):
        assert repr(make()) == f"OrchestrationStrategy::{name}"
        assert make() is not make()
        base = OrchestratorConfig()
        assert repr(base.strategy(make())) == f"OrchestratorConfig(strategy={name})"
        assert repr(base) == "OrchestratorConfig(strategy=IntentBased)"

    def test_config_builders(self):
        c = (
            OrchestratorConfig()
            .default_agent("a")
            .min_routing_confidence(7)
            .min_routing_confidence(math.nan)
            .session_ttl_secs(-1)
            .session_ttl_secs(2**63 - 1)
            .maintain_history(False)
        )
        assert repr(c) == "OrchestratorConfig(strategy=IntentBased)"
        with pytest.raises(OverflowError):
            c.session_ttl_secs(2**63)


class TestSurface:
    def test_docstrings_and_signatures(self):
        assert Intent.__doc__ == (
            "Intent classification result.\n\nRepresents a classified user intent with confidence score."
        )
        assert str(inspect.signature(Intent)) == "(name, input)"
        assert str(inspect.signature(IntentRoute)) == "(agent)"
        assert str(inspect.signature(IntentRouter)) == "()"
        assert str(inspect.signature(OrchestratorConfig)) == "()"
        assert IntentRouter.classify_and_route.__doc__ == "Classify input and route to an agent."
        assert str(inspect.signature(IntentRoute.priority)) == "(self, /, priority)"
        assert str(inspect.signature(CommonIntents.question)) == "(agent)"
        assert CommonIntents.question.__doc__ == "Create a route for question/help intents."
        assert OrchestrationStrategy.adaptive.__doc__ == "Adaptive selection based on confidence."
        assert Intent.confidence_score.__doc__ == "Get the confidence score."
        assert RoutingDecision.alternatives.__doc__ == "Get alternative agents."
        assert OrchestrationResult.routing.__doc__ == "Get the routing decision (if any)."
        assert OrchestrationResult.__doc__ == "Result of an orchestration request."

    @pytest.mark.parametrize(
        "cls", [RoutingDecision, CommonIntents, OrchestrationStrategy, OrchestrationResult]
    )
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize(
        "call, exc",
        [
            (lambda: IntentRouter().route("greeting"), TypeError),
            (lambda: IntentRouter().route(Intent("a", "b")), TypeError),
            (lambda: IntentRouter().classify_and_route(None), TypeError),
            (lambda: IntentRouter().min_confidence("0.5"), TypeError),
            (lambda: IntentRoute("a").keywords("abc"), TypeError),
            (lambda: IntentRoute("a").patterns(["x", 1]), TypeError),
            (lambda: IntentRoute("a").priority(2**31), OverflowError),
            (lambda: IntentRoute("a").priority(1.5), TypeError),
            (lambda: Intent("a", "b").metadata("k", 1), TypeError),
            (lambda: OrchestratorConfig().strategy("fixed"), TypeError),
            (lambda: CommonIntents.code(None), TypeError),
        ],
    )
    def test_wrong_types(self, call, exc):
        with pytest.raises(exc):
            call()
