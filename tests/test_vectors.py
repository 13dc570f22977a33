import array
import inspect
import math
import random
import struct
import threading

import pytest

from brasswick import (
    EmbeddedDocument,
    VectorIndex,
    VectorSearchResult,
    cosine_similarity,
    dot_product,
    euclidean_distance,
    normalize,
)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def same(a, b):
    """Equal including the sign of zero and NaN-ness."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def index_of(*docs):
    index = VectorIndex()
    for doc_id, emb in docs:
        index.add(EmbeddedDocument(doc_id, f"text {doc_id}", emb))
    return index


class TestFunctions:
    @pytest.mark.parametrize(
        "fn, a, b, expected",
        [
            (cosine_similarity, [1, 0], [1, 0], 1.0),
            (cosine_similarity, [1, 0], [0, 1], 0.0),
            (cosine_similarity, [1, 0], [-1, 0], -1.0),
            # the first norm covers all three elements
            (cosine_similarity, [1, 0, 5], [1, 0], 0.1961161345243454),
            (cosine_similarity, [1, 2], [], 0.0),
            (cosine_similarity, [], [1, 2], 0.0),
            (cosine_similarity, [0, 0], [1, 1], 0.0),
            (cosine_similarity, [1, 1], [0, 0], 0.0),
            (cosine_similarity, [float("nan"), 1], [1, 1], float("nan")),
            (dot_product, [], [1, 2], -0.0),
            (dot_product, [1, 2, 3], [4, 5], 14.0),
            (dot_product, [0.1], [0.1], f32(f32(0.1) * f32(0.1))),
            (dot_product, [-1], [0], -0.0),
            (dot_product, [1e30], [1e30], float("inf")),
            (euclidean_distance, [], [], -0.0),
            (euclidean_distance, [1, 2], [4, 6, 100], 5.0),
        ],
    )
    def test_values(self, fn, a, b, expected):
        assert same(fn(a, b), expected)

    @pytest.mark.parametrize(
        "v, expected",
        [
            ([3, 4], [0.6000000238418579, 0.800000011920929]),
            ([0, 0], [0.0, 0.0]),
            ([], []),
            ([-2], [-1.0]),
        ],
    )
    def test_normalize(self, v, expected):
        assert normalize(v) == expected

    def test_sums_run_in_index_order(self):
        # 1e8 + 1 - 1e8 is 0 in 32 bits when added left to right, 1 in any other grouping
        assert dot_product([1e8, 1, -1e8], [1, 1, 1]) == 0.0

    @pytest.mark.parametrize(
        "vector",
        [
            (1.0, 2.0, 0.5),
            array.array("f", [1.0, 2.0, 0.5]),
            array.array("d", [1.0, 2.0, 0.5]),
            memoryview(array.array("f", [1.0, 0.0, 2.0, 0.0, 0.5]))[::2],  # strided
            range(3),
            [True, 2, 0.5],
        ],
    )
    def test_any_sequence_of_numbers(self, vector):
        assert dot_product(vector, [1, 1, 1]) == sum(float(x) for x in vector)

    def test_buffers_are_released(self):
        a = array.array("f", [1.0, 2.0])
        assert dot_product(a, a) == 5.0
        EmbeddedDocument("x", "", a)
        a.append(3.0)  # BufferError if an export were still held
        assert normalize(a) == normalize([1.0, 2.0, 3.0])

    def test_a_list_emptied_by_an_items_float_conversion(self):
        # __float__ runs Python code while the list is being read: the items it removed must
        # not be read from freed memory.
        values = []

        class Empties:
            def __float__(self):
                values.clear()
                return 2.0

        values.extend([Empties(), 1.5, 2.5, 3.5])
        assert normalize(values) == [1.0]

    @pytest.mark.parametrize(
        "call",
        [
            lambda: dot_product("abc", [1, 2, 3]),
            lambda: cosine_similarity([1, 2], "12"),
            lambda: normalize([1, "2"]),
            lambda: euclidean_distance(None, [1]),
            lambda: normalize(5),
            lambda: normalize({1: 2}),
        ],
    )
    def test_wrong_types(self, call):
        with pytest.raises(TypeError):
            call()

    def test_signatures(self):
        assert str(inspect.signature(cosine_similarity)) == "(a, b)"
        assert str(inspect.signature(normalize)) == "(v)"
        assert cosine_similarity.__doc__.startswith(
            "Compute cosine similarity between two vectors.\n\nReturns a value between -1.0 and 1.0."
        )
        assert euclidean_distance.__doc__ == "Compute Euclidean distance between two vectors."


class TestEmbeddedDocument:
    def test_fields_and_copies(self):
        d = EmbeddedDocument("doc1", "Hello", [0.1, 2, -0.0])
        assert d.embedding == [f32(0.1), 2.0, -0.0]
        d2 = d.with_metadata("b", 1).with_metadata("a", {"x": None})
        assert d.metadata == {}
        assert list(d2.metadata.items()) == [("a", {"x": None}), ("b", 1)]
        assert (d2.id, d2.content, d2.embedding) == ("doc1", "Hello", d.embedding)
        assert repr(d) == "EmbeddedDocument(id='doc1', embedding_dim=3)"
        assert str(inspect.signature(EmbeddedDocument)) == "(id, content, embedding)"

    @pytest.mark.parametrize(
        "args",
        [("a", "b", "0.1"), (1, "b", []), ("a", None, []), ("a", "b", [1, None])],
    )
    def test_wrong_types(self, args):
        with pytest.raises(TypeError):
            EmbeddedDocument(*args)

    def test_result_has_no_constructor(self):
        with pytest.raises(TypeError):
            VectorSearchResult()


class TestIndex:
    def test_replace_keeps_the_position(self):
        index = index_of(("a", [1, 0]), ("b", [0, 1]), ("c", [1, 1]))
        index.add(EmbeddedDocument("a", "new", [0, 2, 0]))
        assert index.ids() == ["a", "b", "c"]
        assert len(index) == 3
        got = index.get("a")
        assert (got.content, got.embedding) == ("new", [0.0, 2.0, 0.0])

    @pytest.mark.parametrize(
        "removed, ids",
        [
            (["a"], ["c", "b"]),
            (["c"], ["a", "b"]),
            (["b", "a"], ["c"]),
            (["a", "b", "c"], []),
            (["x"], ["a", "b", "c"]),
        ],
    )
    def test_remove_moves_the_last_document(self, removed, ids):
        index = index_of(("a", [1, 0]), ("b", [0, 1]), ("c", [1, 1]))
        for doc_id in removed:
            assert index.remove(doc_id) is (doc_id != "x")
        assert index.ids() == ids
        for doc_id in ids:
            assert index.get(doc_id).id == doc_id
        assert [r.document.id for r in index.search([1, 0], 10)] == sorted(
            ids, key=lambda i: -cosine_similarity([1, 0], index.get(i).embedding)
        )

    def test_search(self):
        index = index_of(("1", [1.0, 0.0, 0.0]), ("2", [0.0, 1.0, 0.0]), ("3", [0.5, 0.5, 0.0]))
        results = index.search([0.9, 0.1, 0.0], limit=10)
        assert [r.document.id for r in results] == ["1", "3", "2"]
        assert results[0].score == cosine_similarity([0.9, 0.1, 0.0], [1.0, 0.0, 0.0])
        assert index.search([0.9, 0.1, 0.0], 1)[0].document.id == "1"
        assert index.search([0.9, 0.1, 0.0], 0) == []
        assert VectorIndex().search([1.0], 5) == []

    def test_thresholds(self):
        index = index_of(("a", [1, 0]), ("b", [1, 1]), ("c", [0, 1]))
        half = cosine_similarity([1, 0], [1, 1])
        assert index.search_with_threshold([1, 0], 10, 1.5) == []
        assert [r.document.id for r in index.search_with_threshold([1, 0], 10, half)] == ["a", "b"]
        assert [r.document.id for r in index.search_with_threshold([1, 0], 1, -1.0)] == ["a"]

    def test_result_repr_and_copies(self):
        index = index_of(("a", [1, 1, 1, 1]))
        (result,) = index.search([1, 0, 0, 0], 1)
        assert result.score == 0.5
        assert repr(result) == "VectorSearchResult(id='a', score=0.500)"
        assert result.document is not result.document
        assert result.document.embedding == [1.0] * 4

    def test_nan_scores_do_not_fail_a_search(self):
        index = index_of(("nan", [float("nan"), 1]), ("inf", [float("inf"), 0]), ("ok", [1, 0]))
        results = index.search([1, 0], 10)
        assert [r.document.id for r in results] == ["ok", "nan", "inf"]
        assert math.isnan(results[1].score) and math.isnan(results[2].score)
        assert [r.document.id for r in index.search_with_threshold([1, 0], 10, -2.0)] == ["ok"]
        assert math.isnan(index.search([float("nan"), 0], 1)[0].score)

    def test_scores_match_the_function_on_mixed_lengths(self):
        # Documents of many lengths (several blocks, some shorter and some longer than the
        # query, some empty or zero) are scored exactly as cosine_similarity scores them.
        rng = random.Random(4)
        docs = []
        for i in range(70):
            n = rng.choice([0, 3, 16, 17, 24, 40])
            emb = [rng.uniform(-1, 1) for _ in range(n)] if i % 9 else [0.0] * n
            docs.append(EmbeddedDocument(f"d{i}", "", emb))
        index = VectorIndex.with_documents(docs)
        for removed in ("d3", "d40", "d69"):
            index.remove(removed)
        index.add(EmbeddedDocument("d10", "", [0.5] * 33))
        for qn in (0, 5, 24):
            query = [rng.uniform(-1, 1) for _ in range(qn)]
            expected = [(cosine_similarity(query, index.get(i).embedding), pos, i) for pos, i in enumerate(index.ids())]
            expected.sort(key=lambda t: (-t[0], t[1]))
            got = [(r.score, r.document.id) for r in index.search(query, 1000)]
            assert got == [(s, i) for s, _, i in expected]
            # a few out of many take another path; ties (the zero vectors) keep list order
            assert [(r.score, r.document.id) for r in index.search(query, 5)] == got[:5]
            above = [(s, i) for s, i in got if s >= 0.0]
            top = index.search_with_threshold(query, 4, 0.0)
            assert [(r.score, r.document.id) for r in top] == above[:4]

    def test_equal_scores_keep_list_order_when_few_are_asked(self):
        index = VectorIndex.with_documents([EmbeddedDocument(str(i), "", [1.0, 0.0]) for i in range(40)])
        index.remove("0")  # moves "39" to the front
        assert [r.document.id for r in index.search([2.0, 0.0], 3)] == ["39", "1", "2"]

    def test_searches_in_threads_while_the_index_changes(self):
        # Large enough for searches to let other threads run: each result must still pair a
        # document with the score of that very document, whatever changed around the search.
        rng = random.Random(5)
        dim = 256

        def vec():
            return [rng.uniform(-1, 1) for _ in range(dim)]

        index = VectorIndex.with_documents([EmbeddedDocument(str(i), "", vec()) for i in range(1500)])
        queries = [vec() for _ in range(4)]
        failures = []

        def search(q):
            try:
                for _ in range(30):
                    results = index.search(q, 5) + index.search_with_threshold(q, 5, 0.0)
                    for r in results:
                        assert r.score == cosine_similarity(q, r.document.embedding)
            except Exception as e:  # reported by the main thread
                failures.append(e)

        threads = [threading.Thread(target=search, args=(q,)) for q in queries]
        for t in threads:
            t.start()
        n = 0
        while any(t.is_alive() for t in threads):
            index.add(EmbeddedDocument(str(n % 1700), "", vec()[: rng.choice([dim, dim // 2, 3])]))
            index.remove(str(rng.randrange(1700)))
            n += 1
        for t in threads:
            t.join()
        assert failures == []

    def test_collection_methods(self):
        docs = [EmbeddedDocument(i, "", [1.0]) for i in "abc"]
        index = VectorIndex.with_documents(docs + [EmbeddedDocument("a", "again", [2.0])])
        assert index.ids() == ["a", "b", "c"] and index.get("a").content == "again"
        assert not index.is_empty() and bool(index)
        index.add_batch([EmbeddedDocument("d", "", [])])
        assert len(index) == 4 and index.get("zz") is None
        index.clear()
        assert index.is_empty() and len(index) == 0 and index.ids() == []

    @pytest.mark.parametrize(
        "call",
        [
            lambda i: i.add("doc"),
            lambda i: i.add_batch("ab"),
            lambda i: i.add_batch([EmbeddedDocument("a", "", []), 1]),
            lambda i: i.search("abc", 1),
            lambda i: i.search([1.0], -1),
            lambda i: i.search([1.0], 1.5),
            lambda i: i.search_with_threshold([1.0], 1, "0.5"),
            lambda i: VectorIndex.with_documents([None]),
        ],
    )
    def test_wrong_arguments(self, call):
        with pytest.raises((TypeError, OverflowError)):
            call(VectorIndex())

    def test_docstrings(self):
        assert VectorIndex.__doc__.startswith(
            "An in-memory vector index for similarity search.\n\n"
            "Uses brute-force cosine similarity. For production, use a vector database.\n\nExample:\n"
        )
        assert str(inspect.signature(VectorIndex.search_with_threshold)) == "(self, /, query, limit, min_score)"
        assert VectorSearchResult.score.__doc__ == "Get the similarity score."
