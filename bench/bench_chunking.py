"""chunk(..., strategy="recursive") against LangChain's RecursiveCharacterTextSplitter with the
same size and overlap, on about 10 MB of prose (paragraphs of sentences). The sentence and
paragraph strategies are timed as well for reference.

A Chunk makes its text str when .text is read (the input is not copied up front), so the
comparison is shown twice: chunk() alone, and chunk() followed by reading every text, which
is the full cost of what LangChain returns. A third line shows the floor under the second:
slicing the same byte ranges out of the input with Python's own str slicing, which makes
exactly the str objects that reading the texts makes. Both sides run on one thread; times are
CPU times of the process (steadier than wall time on a shared machine).

Needs langchain-text-splitters (pip install langchain-text-splitters).
Run: python bench/bench_chunking.py [--quick]
"""

import os
import random
import sys
import time

import brasswick

try:
    from langchain_text_splitters import RecursiveCharacterTextSplitter
except ImportError:
    sys.exit("bench_chunking needs the peer: pip install langchain-text-splitters")

QUICK = "--quick" in sys.argv
TARGET = 1_000_000 if QUICK else 10_000_000
SIZE, OVERLAP = 1000, 200


def make_prose(target, rng):
    vocab = [
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
        for _ in range(3000)
    ]
    paragraphs = []
    total = 0
    while total < target:
        sentences = []
        for _ in range(rng.randint(2, 8)):
            words = [rng.choice(vocab) for _ in range(rng.randint(5, 25))]
            words[0] = words[0].capitalize()
            if rng.random() < 0.3:
                words[len(words) // 2] += ","
            sentences.append(" ".join(words) + rng.choice(".!?."))
        p = " ".join(sentences)
        paragraphs.append(p)
        total += len(p) + 2
    return "\n\n".join(paragraphs)


def best(fn, repeat):
    """Least CPU time of `repeat` calls, and the last result (freed outside the timing)."""
    times = []
    out = None
    for _ in range(repeat):
        out = None
        t = time.process_time()
        out = fn()
        times.append(time.process_time() - t)
    return min(times), out


def main():
    text = make_prose(TARGET, random.Random(3))
    mb = len(text.encode()) / 1e6
    splitter = RecursiveCharacterTextSplitter(chunk_size=SIZE, chunk_overlap=OVERLAP)

    ours, chunks = best(lambda: brasswick.chunk(text, SIZE, OVERLAP, "recursive"), 5)
    ours_read, _ = best(
        lambda: [c.text for c in brasswick.chunk(text, SIZE, OVERLAP, "recursive")], 5)
    # ASCII input: byte positions are str indexes. The ranges are what each Chunk.text holds.
    assert text.isascii()
    ranges = []
    for c in chunks:
        buffer = text[c.start_char:c.end_char]  # untrimmed; the text is it trimmed
        a = c.start_char + len(buffer) - len(buffer.lstrip())
        ranges.append((a, a + len(c.text)))
    assert [text[a:b] for a, b in ranges] == [c.text for c in chunks]
    floor, _ = best(lambda: [text[a:b] for a, b in ranges], 5)
    theirs, docs = best(lambda: splitter.split_text(text), 3)
    sentence, _ = best(lambda: brasswick.chunk(text, SIZE, OVERLAP, "sentence"), 3)
    paragraph, _ = best(lambda: brasswick.chunk(text, SIZE, OVERLAP, "paragraph"), 3)

    print(f"chunking {mb:.1f} MB of prose, size {SIZE}, overlap {OVERLAP} "
          f"(CPU seconds, lower is better; load average {os.getloadavg()[0]:.1f})")
    print(f"  brasswick chunk(strategy='recursive')        {ours:8.4f}   {len(chunks):6d} chunks")
    print(f"  ... and reading every chunk's text           {ours_read:8.4f}")
    print(f"  (floor: str slices of the same ranges          {floor:8.4f})")
    print(f"  langchain RecursiveCharacterTextSplitter      {theirs:8.4f}   {len(docs):6d} chunks")
    print(f"  speed-up {theirs / ours:.1f}x (chunk alone), {theirs / ours_read:.1f}x (with the texts)")
    print(f"  brasswick chunk(strategy='sentence')         {sentence:8.4f}")
    print(f"  brasswick chunk(strategy='paragraph')        {paragraph:8.4f}")


if __name__ == "__main__":
    main()
