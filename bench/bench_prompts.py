"""Prompt-template rendering, side by side with jinja2.

A typical prompt (six placeholders, two of them filtered, a few hundred bytes; once with ASCII
values and once with accented ones, which take the UTF-8 path) and larger generated ones (5 KB with 50 placeholders, 50 KB with 500; one in three filtered, each
placeholder its own variable) rendered by brasswick.PromptTemplate and by an equivalent
precompiled jinja2 template, both from the same dict of strings. The outputs are checked to
be identical before anything is timed.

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
ACCENTED = dict(
    VARIABLES,
    persona="agent serviable",
    language="français",
    context="Les forfaits se changent à tout moment depuis la page de facturation ; le "
    "changement s'applique au début du cycle suivant.",
    question="  Comment passer à l'abonnement annuel ?  ",
)


def best_us(fn, number, repeat=5):
    """Best time per call in microseconds over `repeat` runs of `number` calls."""
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


FILLER = ("The assistant reads the passage below and answers only from it; where the "
          "passage is silent it says so. ")


def generated(placeholders):
    """About 100 bytes of text per placeholder; every third placeholder is filtered."""
    parts, variables = [], {}
    for i in range(placeholders):
        name = f"field_{i}"
        variables[name] = f"  value number {i} for the field  "
        if i % 3 == 0:
            parts.append(f"{FILLER}{{{{ {name} | trim }}}}\n")
        else:
            parts.append(f"{FILLER}[{{{{ {name} }}}}]\n")
    return "".join(parts), variables


def steady_us(fn, total_us_hint):
    """Best of many short runs (a shared machine disturbs long ones)."""
    number = max(int(2000 / max(total_us_hint, 0.5)), 5)
    return best_us(fn, number, repeat=41)


def compare(label, text, variables, env):
    ours = brasswick.PromptTemplate(text)
    theirs = env.from_string(text)
    a, b = ours.render(variables), theirs.render(variables)
    assert a == b, (a[:200], b[:200])
    hint = best_us(lambda: ours.render(variables), 3, repeat=1)
    t_ours = steady_us(lambda: ours.render(variables), hint)
    t_jinja = steady_us(lambda: theirs.render(variables), hint * 4)
    print(f"  {label:<34} {t_ours:9.2f} {t_jinja:9.2f} {t_jinja / t_ours:8.2f}x")


def main():
    # autoescape off and no trailing-newline trimming: plain text, as prompts are
    env = jinja2.Environment(autoescape=False, keep_trailing_newline=True)
    print("PromptTemplate.render against jinja2 (us per render; ratio = jinja2 / ours)")
    print(f"  {'template':<34} {'ours':>9} {'jinja2':>9} {'ratio':>8}")
    compare(f"typical, {len(OURS.encode())} B, {len(VARIABLES)} vars", OURS, VARIABLES, env)
    compare("typical, accented values", OURS, ACCENTED, env)
    for count in (50, 500):
        text, variables = generated(count)
        compare(f"{len(text.encode()) // 1000} KB, {count} placeholders", text, variables, env)


if __name__ == "__main__":
    main()
