"""Keyword intent routing, side by side with the same router written in plain Python.

There is no common library for this kind of router, so the peer is what a user would write
instead: str.lower() and `in` over the same routes, with the same scoring and ranking
(in 64-bit floats). Both route the same mix of inputs; the verdicts are checked to agree.

Needs nothing beyond brasswick.
Run: python bench/bench_routing.py [--quick]
"""

import sys
import timeit

from brasswick import CommonIntents, IntentRoute, IntentRouter

COMMON = {
    "greeting": (["greeting", "hello", "hi", "hey"],
                 ["hello", "hi", "hey", "good morning", "good afternoon", "good evening"]),
    "question": (["question", "help", "ask", "query"],
                 ["what", "how", "why", "when", "where", "who", "?", "help", "explain"]),
    "code": (["code", "programming", "development"],
             ["code", "function", "class", "bug", "error", "compile", "debug", "refactor"]),
    "search": (["search", "find", "lookup"], ["search", "find", "look up", "lookup", "query"]),
    "task": (["task", "action", "do", "execute"],
             ["create", "delete", "update", "add", "remove", "run", "execute"]),
}
# Twenty more domain routes, so the router has a realistic number of routes to scan.
EXTRA = {
    f"domain{i}": ([f"topic{i}", f"area{i}"], [f"term{i}a", f"term{i}b", f"term{i}c"])
    for i in range(20)
}

INPUTS = [
    "Hello there!",
    "please create a new task",
    "How do I fix this compile error in my function?",
    "Can you look up the weather in Lisbon for tomorrow morning",
    "I have a question about topic7 and term7b, could you explain it?",
    "Nothing here matches at all, just some plain words in a sentence.",
    "Good evening! Could you refactor this class and remove the dead code?",
    "Ünïcödé text: ÉCOLE, STRASSE and ΟΔΟΣ should all lower-case correctly.",
]


class PyRouter:
    """The same algorithm in plain Python."""

    def __init__(self, routes, min_confidence=0.5):
        self.routes = [(agent, p, [x.lower() for x in p], [k.lower() for k in k_], prio)
                       for agent, p, k_, prio in routes]
        self.min_confidence = min_confidence

    def classify_and_route(self, text):
        lower = text.lower()
        best, best_conf = None, 0.0
        for route in self.routes:
            hits, score = 0, 0.0
            for p in route[2]:
                if p in lower:
                    hits, score = hits + 1, score + 0.5
            for k in route[3]:
                if k in lower:
                    hits, score = hits + 1, score + 0.25
            if hits:
                conf = min(score + hits * 0.05, 1.0)
                if best is None or conf > best_conf:
                    best, best_conf = route, conf
        if best is None:
            return None
        name = (best[1][0] if best[1] else best[0]).lower()
        candidates = []
        for agent, _, patterns, keywords, prio in self.routes:
            matched, score = False, 0.0
            for p in patterns:
                if name in p or p in name:
                    matched, score = True, max(score, 0.8)
            for k in keywords:
                if k in lower:
                    matched, score = True, score + 0.1
            if matched:
                conf = min(max(best_conf * score, 0.0), 1.0)
                if self.min_confidence <= conf:
                    candidates.append((agent, conf, prio))
        if not candidates:
            return None
        candidates.sort(key=lambda c: (-c[2], -c[1]))
        return candidates[0][0], [(a, c) for a, c, _ in candidates[1:4]]


def build():
    ours = IntentRouter()
    for agent in COMMON:
        ours = ours.route(getattr(CommonIntents, agent)(agent))
    for agent, (patterns, keywords) in EXTRA.items():
        ours = ours.route(IntentRoute(agent).patterns(patterns).keywords(keywords))
    peer = PyRouter([(a, p, k, 0) for a, (p, k) in {**COMMON, **EXTRA}.items()])
    return ours, peer


def best_us(fn, number, repeat=5):
    """Best time per call in microseconds over `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def main():
    n = 200 if "--quick" in sys.argv else 2000
    ours, peer = build()
    for text in INPUTS:
        d, p = ours.classify_and_route(text), peer.classify_and_route(text)
        assert (d and d.agent) == (p and p[0]), text
        assert (d and [a for a, _ in d.alternatives]) == (p and [a for a, _ in p[1]]), text

    def run_ours():
        for text in INPUTS:
            ours.classify_and_route(text)

    def run_peer():
        for text in INPUTS:
            peer.classify_and_route(text)

    t_ours = best_us(run_ours, n) / len(INPUTS)
    t_peer = best_us(run_peer, n) / len(INPUTS)
    print(f"classify_and_route over {len(COMMON) + len(EXTRA)} routes "
          "(us per input, lower is better)")
    print(f"  brasswick.IntentRouter   {t_ours:8.3f}")
    print(f"  plain Python router      {t_peer:8.3f}")
    print(f"  ratio (plain / ours)     {t_peer / t_ours:8.2f}x")


if __name__ == "__main__":
    main()
