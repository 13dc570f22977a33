import inspect
import sys

import pytest

from brasswick import Chunk, chunk

STRATEGIES = ["fixed", "recursive", "sentence", "paragraph"]


def spans(chunks):
    return [(c.text, c.start_char, c.end_char) for c in chunks]


class TestSurface:
    def test_signature_and_docstrings(self):
        assert str(inspect.signature(chunk)) == "(text, size=500, overlap=50, strategy='recursive')"
        assert chunk.__doc__.startswith("Split text into chunks for RAG retrieval.\n\nArgs:\n    text: The text to chunk\n")
        assert Chunk.__doc__ == "A chunk of text with position metadata."
        assert Chunk.start_char.__doc__ == "Starting character position in original text"

    def test_chunk_has_no_constructor(self):
        with pytest.raises(TypeError):
            Chunk()

    @pytest.mark.parametrize(
        "text, shown",
        [
            ("abc", '"abc"'),
            ('a "q" \\ b\nc', '"a \\"q\\" \\\\ b\\nc"'),
            ("x" * 50, '"' + "x" * 50 + '"'),
            ("x" * 51, '"' + "x" * 50 + '..."'),
            # byte 50 falls inside a two-byte character
            ("x" * 49 + "é" * 3, '"' + "x" * 49 + '..."'),
        ],
    )
    def test_repr_and_len(self, text, shown):
        (c,) = chunk(text, size=1000)
        assert repr(c) == f"Chunk(index=0, start=0, end={len(text.encode())}, text={shown})"
        assert len(c) == len(text.encode())

    @pytest.mark.parametrize("strategy", ["Fixed", "PARAGRAPH", "SENTENCE", "recursive"])
    def test_strategy_names_ignore_case(self, strategy):
        assert spans(chunk("One. Two.", 100, 0, strategy)) != []

    @pytest.mark.parametrize("strategy", ["words", "", "fixed "])
    def test_unknown_strategy(self, strategy):
        with pytest.raises(ValueError) as e:
            chunk("text", strategy=strategy)
        assert str(e.value) == (
            f"Unknown strategy: {strategy}. Use 'fixed', 'recursive', 'sentence', or 'paragraph'"
        )

    @pytest.mark.parametrize(
        "kwargs, exc",
        [
            (dict(text=None), TypeError),
            (dict(text="a", size="5"), TypeError),
            (dict(text="a", overlap=1.5), TypeError),
            (dict(text="a", strategy=None), TypeError),
            (dict(text="a", size=-1), OverflowError),
            (dict(text="abc", size=0, strategy="fixed"), ValueError),
        ],
    )
    def test_bad_arguments(self, kwargs, exc):
        with pytest.raises(exc):
            chunk(**kwargs)


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("text", ["", "   ", "\n\n\t\u3000"])
def test_blank_text_gives_no_chunks(strategy, text):
    assert chunk(text, 4, 1, strategy) == []


@pytest.mark.parametrize(
    "text, size, overlap, strategy, expected",
    [
        # fixed windows
        ("abcdefghij", 4, 1, "fixed", [("abcd", 0, 4), ("defg", 3, 7), ("ghij", 6, 10)]),
        ("abcdefghij", 4, 4, "fixed", [("abcd", 0, 4), ("efgh", 4, 8), ("ij", 8, 10)]),
        ("abcdefghij", 4, 9, "fixed", [("abcd", 0, 4), ("efgh", 4, 8), ("ij", 8, 10)]),
        # blank windows are skipped, numbering stays consecutive, texts are untrimmed
        ("ab    cd", 3, 0, "fixed", [("ab ", 0, 3), ("cd", 6, 8)]),
        # recursive
        ("  short  ", 20, 5, "recursive", [("  short  ", 0, 9)]),
        ("aa bb cc", 5, 0, "recursive", [("aa", 0, 3), ("bb cc", 3, 8)]),
        ("aa bb cc", 5, 2, "recursive", [("aa", 0, 3), ("a bb", 1, 6), ("b cc", 4, 8)]),
        ("abcdefghij", 4, 1, "recursive", [("abcd", 0, 4), ("defg", 3, 7), ("ghij", 6, 10)]),
        # the first separator that occurs wins; an oversized piece is not split further
        ("one two\nthree four five", 10, 0, "recursive", [("one two", 0, 8), ("three four five", 8, 23)]),
        ("a, b. c", 3, 0, "recursive", [("a, b.", 0, 6), ("c", 6, 7)]),
        ("Aa.\n\nBb.\n\nCc.", 10, 0, "recursive", [("Aa.\n\nBb.", 0, 10), ("Cc.", 10, 13)]),
        # sentences
        ("One. Two. Three.", 9, 0, "sentence", [("One. Two.", 0, 10), ("Three.", 10, 17)]),
        ("One.   Two!", 100, 0, "sentence", [("One. Two!", 0, 10)]),
        ("A long first sentence. B.", 3, 0, "sentence", [("A long first sentence.", 0, 23), ("B.", 23, 26)]),
        # paragraphs
        ("A\n\nB", 3, 0, "paragraph", [("A", 0, 3), ("B", 3, 6)]),
        ("A\n\nB", 4, 0, "paragraph", [("A\n\nB", 0, 6)]),
        # empty parts still count two positions each
        ("  A  \n\n\n\n B\n\nC", 3, 0, "paragraph", [("A", 0, 5), ("B", 5, 8), ("C", 8, 11)]),
        # an oversized paragraph is split recursively, positions shifted by its start
        ("A\n\nxx yy zz\n\nB", 5, 0, "paragraph", [("A", 0, 3), ("xx", 3, 6), ("yy zz", 6, 11), ("B", 13, 16)]),
    ],
)
def test_strategies(text, size, overlap, strategy, expected):
    chunks = chunk(text, size, overlap, strategy)
    assert spans(chunks) == expected
    assert [c.index for c in chunks] == list(range(len(chunks)))


def test_sentences_keep_only_segments_with_letters_or_digits():
    # the leading "... " is a segment of its own and takes no positions
    chunks = chunk("... Hi. 42. Ωμέγα.", 4, 0, "sentence")
    assert spans(chunks) == [("Hi.", 0, 4), ("42.", 4, 8), ("Ωμέγα.", 8, 20)]


@pytest.mark.parametrize("strategy", ["fixed", "recursive"])
@pytest.mark.parametrize("size, overlap", [(1, 0), (2, 1), (3, 2), (5, 4), (4, 9)])
def test_cuts_inside_characters_move_to_a_boundary(strategy, size, overlap):
    text = "aé€𝄞 ü€ 𝄞x"
    raw = text.encode()
    chunks = chunk(text, size, overlap, strategy)
    assert chunks
    for c in chunks:
        window = raw[c.start_char : c.end_char].decode()  # raises if a cut splits a character
        assert c.text in (window, window.strip())
    assert chunks[0].start_char == 0 and chunks[-1].end_char == len(raw)


def test_results_are_independent_copies():
    a = chunk("one two three", 5, 0, "recursive")
    b = chunk("one two three", 5, 0, "recursive")
    assert spans(a) == spans(b) and a[0] is not b[0]


def test_texts_outlive_the_input_and_come_back_as_plain_str():
    class Text(str):
        pass

    source = Text("héllo wörld, again")
    chunks = chunk(source, 6, 0, "recursive")
    del source
    assert [(type(c.text), c.text, len(c)) for c in chunks] == [(str, "héllo wörld,", 14), (str, "again", 5)]
    joined = chunk("Ωμέγα.\n\nÄpfel.", 100, 0, "paragraph")
    assert spans(joined) == [("Ωμέγα.\n\nÄpfel.", 0, 22)]
    assert len(joined[0]) == 20
    assert repr(joined[0]) == 'Chunk(index=0, start=0, end=22, text="Ωμέγα.\\n\\nÄpfel.")'


def test_chunks_release_their_input():
    text = "word " * 400
    before = sys.getrefcount(text)
    chunks = chunk(text, 50, 10, "recursive")
    assert sys.getrefcount(text) > before
    del chunks
    assert sys.getrefcount(text) == before
