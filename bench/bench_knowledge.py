"""Keyword search in LocalKnowledgeBackend: queries per second over 10,000 documents of about
1 KB, with a pure-Python transcription of the same scoring rule as the point of comparison
(what the store would cost written in Python, lowering and splitting each document per query).
Rates are per CPU second of the process (steadier than wall time on a shared machine).

No peer library needed.
Run: python bench/bench_knowledge.py [--quick]
"""

import os
import random
import sys
import time

import brasswick
from brasswick import Document, LocalKnowledgeBackend, SearchOptions

QUICK = "--quick" in sys.argv
N_DOCS = 2_000 if QUICK else 10_000


def make_corpus(n, rng):
    vocab = [
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
        for _ in range(5000)
    ]
    docs = []
    for i in range(n):
        words = []
        size = 0
        while size < 1000:
            w = rng.choice(vocab)
            if rng.random() < 0.1:
                w = w.capitalize()
            words.append(w)
            size += len(w) + 1
            if rng.random() < 0.08:
                words[-1] += "."
        docs.append(Document(f"doc{i}", " ".join(words), namespace=rng.choice(["a", "b", None])))
    queries = [" ".join(rng.choice(vocab) for _ in range(rng.randint(1, 3))) for _ in range(50)]
    return docs, queries


def python_search(docs, query, limit):
    terms = list(dict.fromkeys(query.lower().split()))
    hits = []
    for d in docs:
        words = d.content.lower().split()
        if not terms:
            continue
        p = e = 0
        for t in terms:
            c = sum(1 for w in words if t in w)
            p += c
            e += any(w == t for w in words)
        if p:
            score = 0.7 * e / len(terms) + 0.3 * p / max(len(words), 1)
            hits.append((score, d))
    hits.sort(key=lambda h: -h[0])
    return hits[:limit]


def qps(fn, queries, min_time=1.0):
    done = 0
    t = time.process_time()
    while True:
        for q in queries:
            fn(q)
        done += len(queries)
        elapsed = time.process_time() - t
        if elapsed >= min_time:
            return done / elapsed


def main():
    rng = random.Random(2)
    docs, queries = make_corpus(N_DOCS, rng)
    store = LocalKnowledgeBackend()
    t = time.perf_counter()
    store.upload(docs)
    upload = time.perf_counter() - t
    plain = SearchOptions().limit(10)
    highlighted = plain.include_highlights(True)

    ours = qps(lambda q: store.search(q, plain), queries)
    ours_hl = qps(lambda q: store.search(q, highlighted), queries)
    python = qps(lambda q: python_search(docs, q, 10), queries[:5], min_time=2.0)
    size_mb = sum(len(d.content) for d in docs) / 1e6

    # The same top documents as the transcription (scores agree to 32-bit rounding).
    for q in queries[:3]:
        mine = [r.document.id for r in store.search(q, plain)]
        theirs = [d.id for _, d in python_search(docs, q, 10)]
        assert set(mine[:3]) == set(theirs[:3]) or not theirs, (q, mine, theirs)

    print(f"keyword search, {N_DOCS:,} documents, {size_mb:.1f} MB of text, top 10 "
          f"(queries per CPU second, higher is better; load average {os.getloadavg()[0]:.1f})")
    print(f"  brasswick LocalKnowledgeBackend.search            {ours:9.1f}")
    print(f"  brasswick ... with highlights                      {ours_hl:9.1f}")
    print(f"  pure-Python transcription                          {python:9.1f}")
    print(f"  speed-up {ours / python:.0f}x; upload of the corpus {upload * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
