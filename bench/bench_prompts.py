"""Prompt-template rendering, side by side with jinja2.

A typical prompt (six placeholders, two of them filtered, a few hundred bytes) rendered by
brasswick.PromptTemplate and by an equivalent precompiled jinja2 template, both from the same
dict of strings. The outputs are checked to be identical before anything is timed.

Needs jinja2 (pip install jinja2).
Run: python bench/bench_prompts.py [--quick]
"""

import sys
import timeit

import brasswick

try:
    import jinja2
except ImportError:
    sys.exit("bench_prompts needs the peer: pip install jinja2")

OURS = (
    "You are {{ persona | title }}, a support assistant for {{ product }}.\n"
    "Answer in {{ language }} and keep the tone {{ tone }}.\n\n"
    "Context from the knowledge base:\n{{ context }}\n\n"
    "Customer question: {{ question | trim }}\n\n"
    "If the context does not contain the answer, say so and suggest contacting support. "
    "Cite the passages you relied on and do not invent product features."
)
# The same text is valid jinja2 with the same meaning for these filters and values.
JINJA = OURS
VARIABLES = {
    "persona": "helpful agent",
    "product": "Brasswick Cloud",
    "language": "English",
    "tone": "friendly",
    "context": "Plans can be changed at any time from the billing page; changes apply at the "
    "start of the next billing cycle.",
    "question": "  How do I switch to the annual plan?  ",
}


def best_us(fn, number, repeat=5):
    """Best time per call in microseconds over `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def main():
    quick = "--quick" in sys.argv
    n = 5_000 if quick else 50_000

    ours = brasswick.PromptTemplate(OURS)
    # autoescape off and no trailing-newline trimming: plain text, as prompts are
    env = jinja2.Environment(autoescape=False, keep_trailing_newline=True)
    theirs = env.from_string(JINJA)

    a, b = ours.render(VARIABLES), theirs.render(VARIABLES)
    assert a == b, (a, b)

    t_ours = best_us(lambda: ours.render(VARIABLES), n)
    t_jinja = best_us(lambda: theirs.render(VARIABLES), n)
    print(f"template: {len(OURS.encode())} bytes, {len(VARIABLES)} variables, 2 filters")
    print(f"brasswick.PromptTemplate.render  {t_ours:8.2f} us")
    print(f"jinja2 Template.render           {t_jinja:8.2f} us")
    print(f"ratio (jinja2 / brasswick)       {t_jinja / t_ours:8.2f}x")


if __name__ == "__main__":
    main()
