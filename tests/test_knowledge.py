import inspect
import struct
import threading
import time

import pytest

from brasswick import (
    Document,
    KnowledgeStats,
    ListOptions,
    LocalKnowledgeBackend,
    SearchOptions,
    SearchResult,
)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def expected_score(e, q, p, w):
    """The score rule with every operation rounded to 32 bits (a double result of one
    operation on 32-bit operands rounds to the same value)."""
    a = f32(f32(0.7) * f32(e / q))
    b = f32(f32(0.3) * f32(p / max(w, 1)))
    return f32(a + b)


def backend(*docs):
    b = LocalKnowledgeBackend()
    b.upload(list(docs))
    return b


def scores(b, query, options=None):
    return {r.document.id: r.score for r in b.search(query, options or SearchOptions())}


class TestSurface:
    def test_signatures_and_docstrings(self):
        assert str(inspect.signature(Document)) == "(id, content, namespace=None)"
        assert str(inspect.signature(SearchOptions)) == "()"
        assert str(inspect.signature(LocalKnowledgeBackend.search)) == "(self, /, query, options)"
        assert str(inspect.signature(LocalKnowledgeBackend.clear)) == "(self, /, namespace=None)"
        assert str(inspect.signature(LocalKnowledgeBackend.with_documents)) == "(documents)"
        assert Document.__doc__.startswith(
            "A document in the knowledge base.\n\nExample:\n    ```python\n    from brasswick"
        )
        assert LocalKnowledgeBackend.__doc__.startswith(
            "An in-memory knowledge backend for development and testing.\n\n"
            "Uses simple text matching for search (not production-grade).\n\n"
        )
        assert SearchResult.__doc__ == "A search result from the knowledge base."
        assert SearchResult.score.__doc__ == "Get the relevance score (0.0 to 1.0)."
        assert KnowledgeStats.namespaces.__doc__ == "List of namespace names."
        assert ListOptions.offset.__doc__ == "Set the offset for pagination."
        assert LocalKnowledgeBackend.delete.__doc__.startswith("Delete a document by ID.\n\nArgs:")

    @pytest.mark.parametrize("cls", [SearchResult, KnowledgeStats])
    def test_records_have_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    @pytest.mark.parametrize(
        "doc, text",
        [
            (Document("1", ""), "Document(id='1', content='...', namespace=None)"),
            (Document("a", "x" * 40), f"Document(id='a', content='{'x' * 30}...', namespace=None)"),
            # thirty characters, not thirty bytes
            (Document("a", "é" * 31), f"Document(id='a', content='{'é' * 30}...', namespace=None)"),
            (Document("a", "b", namespace='te"ch'), 'Document(id=\'a\', content=\'b...\', namespace=Some("te\\"ch"))'),
        ],
    )
    def test_document_repr(self, doc, text):
        assert repr(doc) == text

    def test_result_and_stats_reprs(self):
        b = backend(Document("a", "x y", namespace="n"), Document("b", "z"))
        (result,) = b.search("x", SearchOptions())
        assert repr(result) == "SearchResult(doc_id='a', score=0.850)"
        assert repr(b.stats()) == "KnowledgeStats(documents=2, namespaces=1)"

    @pytest.mark.parametrize(
        "call",
        [
            lambda: Document(1, "x"),
            lambda: Document("a", "x", namespace=3),
            lambda: SearchOptions().limit("3"),
            lambda: SearchOptions().min_score("high"),
            lambda: SearchOptions().include_highlights(1),
            lambda: ListOptions().offset(1.5),
            lambda: LocalKnowledgeBackend().upload("abc"),
            lambda: LocalKnowledgeBackend().upload([Document("a", "b"), "c"]),
            lambda: LocalKnowledgeBackend().upload(5),
            lambda: LocalKnowledgeBackend().search("q", None),
            lambda: LocalKnowledgeBackend().search(b"q", SearchOptions()),
            lambda: LocalKnowledgeBackend().list(SearchOptions()),
            lambda: LocalKnowledgeBackend().update("a"),
            lambda: LocalKnowledgeBackend.with_documents("ab"),
        ],
    )
    def test_wrong_types(self, call):
        with pytest.raises(TypeError):
            call()

    def test_negative_limits_are_refused(self):
        with pytest.raises(OverflowError):
            SearchOptions().limit(-1)
        with pytest.raises(OverflowError):
            ListOptions().offset(-1)


class TestDocument:
    def test_with_metadata_returns_a_copy(self):
        d = Document("a", "b")
        d2 = d.with_metadata("z", 1).with_metadata("a", (1, 2)).with_metadata("z", [None, 1.5])
        assert d.metadata == {}
        assert d2.metadata == {"a": "(1, 2)", "z": [None, 1.5]}
        assert list(d2.metadata) == ["a", "z"]
        assert (d2.id, d2.content, d2.namespace) == ("a", "b", None)
        assert d2.created_at is None and d2.updated_at is None

    def test_metadata_keys_must_be_str(self):
        with pytest.raises(TypeError):
            Document("a", "b").with_metadata("k", {1: "x"})


class TestScoring:
    @pytest.mark.parametrize(
        "content, query, score",
        [
            ("Rapid systems programming language", "programming language", 0.8500000238418579),
            ("programming in prolog", "pro", 0.20000001788139343),
            # repeated terms count once: Q=1, E=1, P=1, W=2
            ("a b", "a a A", expected_score(1, 1, 1, 2)),
            # full lower-case mapping, final sigma included
            ("ΣΊΣΥΦΟΣ ÉCOLE", "ΣΊΣΥΦΟΣ ÉCOLE".lower(), expected_score(2, 2, 2, 2)),
            ("STRASSE İstanbul", "i\u0307stanbul", expected_score(1, 1, 1, 2)),
            # White_Space separators; U+200B is not one
            ("alpha\u00a0beta\u3000gamma\u2029delta", "beta", expected_score(1, 1, 1, 4)),
            ("alpha\u200bbeta gamma", "beta", expected_score(0, 1, 1, 2)),
            # each term counts the words that contain it; the score is not capped at 1
            ("aaa", "a aa aaa", expected_score(1, 3, 3, 1)),
            ("ab ab abc", "ab", expected_score(1, 1, 3, 3)),
            ("nothing here", "zzz", None),
            ("", "x", None),
        ],
    )
    def test_scores(self, content, query, score):
        got = scores(backend(Document("d", content)), query)
        assert got == ({} if score is None else {"d": score})

    def test_score_is_not_capped(self):
        assert scores(backend(Document("d", "aaa")), "a aa aaa")["d"] > 1

    def test_empty_query_scores_zero(self):
        b = backend(Document("a", "x"), Document("b", "y", namespace="n"))
        assert b.search("", SearchOptions()) == []
        assert b.search(" \t", SearchOptions()) == []
        assert scores(b, "", SearchOptions().min_score(0)) == {"a": 0.0, "b": 0.0}
        assert scores(b, "", SearchOptions().min_score(0).namespace("n")) == {"b": 0.0}

    def test_min_score_admits_equal_scores(self):
        b = backend(Document("hi", "programming language"), Document("lo", "programming in prolog"))
        assert scores(b, "pro", SearchOptions().min_score(0.20000001788139343)) == {
            "lo": 0.20000001788139343,
        }
        assert scores(b, "pro", SearchOptions().min_score(0.21)) == {}

    def test_results_sorted_by_score_and_limited(self):
        b = backend(
            Document("one", "apple pie"),
            Document("two", "apple apple"),
            Document("none", "pear"),
            Document("three", "apple apple apple"),
        )
        results = b.search("apple", SearchOptions())
        assert [r.document.id for r in results] == ["three", "two", "one"]
        assert [r.document.id for r in b.search("apple", SearchOptions().limit(2))] == ["three", "two"]
        assert b.search("apple", SearchOptions().limit(0)) == []


class TestFilters:
    @pytest.mark.parametrize(
        "stored, wanted, match",
        [
            (1, 1, True),
            ("1", 1, False),
            (1.0, 1, False),
            (1, 1.0, False),
            (1.5, 1.5, True),
            (True, 1, False),
            (-3, -3, True),
            ({"b": [1, None], "a": "x"}, {"a": "x", "b": [1, None]}, True),
            ([1, 2], [2, 1], False),
        ],
    )
    def test_json_equality_keeps_number_kinds_apart(self, stored, wanted, match):
        b = backend(Document("d", "word").with_metadata("k", stored))
        ids = [r.document.id for r in b.search("word", SearchOptions().filter("k", wanted))]
        assert ids == (["d"] if match else [])

    def test_every_filter_must_hold(self):
        b = backend(
            Document("both", "w").with_metadata("a", 1).with_metadata("b", 2),
            Document("one", "w").with_metadata("a", 1),
            Document("bare", "w"),
        )
        assert sorted(scores(b, "w")) == ["bare", "both", "one"]
        assert sorted(scores(b, "w", SearchOptions().filter("a", 1))) == ["both", "one"]
        assert sorted(scores(b, "w", SearchOptions().filter("a", 1).filter("b", 2))) == ["both"]
        # a later filter with the same key replaces the earlier one
        assert sorted(scores(b, "w", SearchOptions().filter("a", 9).filter("a", 1))) == ["both", "one"]

    def test_namespace_is_exact_and_excludes_documents_without_one(self):
        b = backend(Document("t", "w", namespace="tech"), Document("T", "w", namespace="Tech"), Document("n", "w"))
        assert list(scores(b, "w", SearchOptions().namespace("tech"))) == ["t"]


class TestHighlights:
    @pytest.mark.parametrize(
        "content, query, expected",
        [
            (
                "Cats sleep. Dogs bark! Cats and dogs play?",
                "cats dogs",
                ["Cats and dogs play", "Cats sleep", "Dogs bark"],
            ),
            # a term repeated in the query counts again for highlights
            ("Xy zw. Q a.", "a A a xy zw", ["Q a", "Xy zw"]),
            ("a1. a2. a3. a4. b", "a", ["a1", "a2", "a3"]),
            ("  Padded piece  ?rest", "padded", ["Padded piece"]),
            ("ΣΊΣΥΦΟΣ rolls. Stone.", "σίσυφος", ["ΣΊΣΥΦΟΣ rolls"]),
        ],
    )
    def test_pieces(self, content, query, expected):
        b = backend(Document("d", content))
        (result,) = b.search(query, SearchOptions().include_highlights(True))
        assert result.highlights == expected

    def test_off_by_default_and_empty_without_terms(self):
        b = backend(Document("d", "Cats sleep."))
        assert b.search("cats", SearchOptions())[0].highlights == []
        opts = SearchOptions().include_highlights(True).min_score(0)
        assert b.search("", opts)[0].highlights == []


class TestStore:
    def test_upload_get_delete(self):
        b = LocalKnowledgeBackend()
        assert b.upload([Document("b", "x"), Document("a", "y"), Document("b", "z")]) == ["b", "a", "b"]
        assert b.get("b").content == "z"
        assert b.get("missing") is None
        assert (b.delete("a"), b.delete("a")) == (True, False)
        assert b.stats().document_count == 1

    def test_upload_sets_timestamps(self):
        b = LocalKnowledgeBackend()
        before = int(time.time())
        b.upload([Document("a", "x")])
        first = b.get("a")
        assert before <= first.created_at == first.updated_at <= int(time.time())
        time.sleep(1.05)
        b.upload([first])  # a document that came back from get keeps created_at
        again = b.get("a")
        assert again.created_at == first.created_at < again.updated_at
        b.upload([Document("a", "fresh")])  # a new Python document starts over
        fresh = b.get("a")
        assert fresh.created_at == fresh.updated_at > first.created_at

    def test_update(self):
        b = backend(Document("a", "old"))
        assert b.update(Document("missing", "x")) is False
        assert b.get("missing") is None
        assert b.update(Document("a", "new", namespace="n")) is True
        d = b.get("a")
        assert (d.content, d.namespace, d.created_at) == ("new", "n", None)
        assert d.updated_at is not None
        # search sees the new content
        assert list(scores(b, "new")) == ["a"] and scores(b, "old") == {}

    def test_stored_documents_are_copies(self):
        doc = Document("a", "x")
        b = backend(doc)
        assert doc.created_at is None
        got = b.get("a")
        assert got is not b.get("a")
        b.upload([got.with_metadata("k", 1)])
        assert got.metadata == {} and b.get("a").metadata == {"k": 1}

    @pytest.mark.parametrize(
        "options, ids",
        [
            (ListOptions(), ["A", "a", "b", "c"]),
            (ListOptions().offset(0), ["A", "a", "b", "c"]),
            (ListOptions().offset(1).limit(2), ["a", "b"]),
            (ListOptions().offset(9), []),
            (ListOptions().limit(0), []),
            (ListOptions().limit(10), ["A", "a", "b", "c"]),
            (ListOptions().namespace("n"), ["a", "c"]),
            (ListOptions().namespace("n").offset(1), ["c"]),
            (ListOptions().namespace("none"), []),
        ],
    )
    def test_list(self, options, ids):
        b = backend(
            Document("c", "", namespace="n"), Document("a", "", namespace="n"), Document("b", ""), Document("A", "")
        )
        assert [d.id for d in b.list(options)] == ids

    def test_clear(self):
        b = backend(Document("a", "", namespace="n"), Document("b", "", namespace="n"), Document("c", ""))
        assert b.clear("other") == 0
        assert b.clear("n") == 2
        assert [d.id for d in b.list(ListOptions())] == ["c"]
        b.upload([Document("d", "", namespace="m")])
        assert b.clear() == 2
        assert b.stats().document_count == 0

    def test_stats(self):
        empty = LocalKnowledgeBackend().stats()
        assert (empty.document_count, empty.namespace_count, empty.namespaces) == (0, 0, [])
        s = backend(
            Document("1", "", namespace="b"),
            Document("2", "", namespace="B"),
            Document("3", "", namespace="é"),
            Document("4", "", namespace="b"),
            Document("5", ""),
        ).stats()
        assert (s.document_count, s.namespace_count, s.namespaces) == (5, 3, ["B", "b", "é"])

    def test_with_documents_keeps_timestamps_and_the_last_duplicate(self):
        b = LocalKnowledgeBackend.with_documents([Document("a", "one"), Document("a", "two"), Document("b", "x")])
        assert isinstance(b, LocalKnowledgeBackend)
        d = b.get("a")
        assert (d.content, d.created_at, d.updated_at) == ("two", None, None)
        assert b.stats().document_count == 2
        assert LocalKnowledgeBackend.with_documents(()).stats().document_count == 0

    def test_concurrent_threads(self):
        b = LocalKnowledgeBackend()
        errors = []

        def writer(n):
            try:
                for i in range(200):
                    b.upload([Document(f"{n}-{i}", f"word{i % 7} shared text", namespace=str(n))])
                    if i % 3 == 0:
                        b.delete(f"{n}-{i - 1}")
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        def reader():
            try:
                for _ in range(100):
                    for r in b.search("shared word3", SearchOptions().include_highlights(True)):
                        assert r.score > 0
                    b.list(ListOptions().limit(5))
                    b.stats()
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(2)]
        threads += [threading.Thread(target=reader) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert b.stats().namespace_count == 2
