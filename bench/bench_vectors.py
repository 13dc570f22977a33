"""Vector search and vector conversions, side by side with NumPy and FAISS.

Search: VectorIndex.search over N documents of dimension D (default 100,000 x 384, top 10)
against NumPy brute force (normalised matrix x query, then the top 10 by argpartition, or by a
full argsort) and FAISS's flat inner-product index on the same normalised data. The queries
go round the contenders in bursts, so a change of load on a shared machine hits all of them;
a single query after an idle pause is timed as well. The index computes every cosine with the
sequential 32-bit sum per document; the throughput is put next to the machine's memory
bandwidth, measured in the same run.

Conversions: building a 384-float EmbeddedDocument from a Python list, reading .embedding back,
and one dot_product call.

Needs numpy and faiss-cpu (pip install numpy faiss-cpu).
Run: python bench/bench_vectors.py [--quick]
"""

import concurrent.futures
import os
import sys
import time
import timeit

import brasswick

try:
    import faiss
    import numpy as np
except ImportError:
    sys.exit("bench_vectors needs the peers: pip install numpy faiss-cpu")

QUICK = "--quick" in sys.argv
N = 20_000 if QUICK else 100_000
D = 384
K = 10
# Long enough for the peers' and our own waiting threads to stop polling and sleep.
SETTLE = 0.5


def best(fn, repeat):
    """Best wall time of one call, in seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def memory_bandwidth():
    """Read bandwidth in GB/s over a 1 GiB buffer on one core and on all of them (NumPy's
    reductions let go of the interpreter lock), and copy bandwidth on one core."""
    a = np.ones(1 << 28, dtype=np.float32)  # 1 GiB
    b = np.empty_like(a)
    read = a.nbytes / best(lambda: a.max(), 5) / 1e9
    cores = os.cpu_count() or 1
    parts = np.array_split(a, cores)
    with concurrent.futures.ThreadPoolExecutor(cores) as pool:
        read_all = a.nbytes / best(lambda: list(pool.map(np.max, parts)), 5) / 1e9
    copy = 2 * a.nbytes / best(lambda: np.copyto(b, a), 5) / 1e9
    return read, read_all, copy


def bench_search():
    rng = np.random.default_rng(1)
    raw = rng.standard_normal((N, D), dtype=np.float32)
    norm = raw / np.linalg.norm(raw, axis=1, keepdims=True)
    queries = rng.standard_normal((20, D), dtype=np.float32)

    index = brasswick.VectorIndex()
    t = time.perf_counter()
    index.add_batch([brasswick.EmbeddedDocument(str(i), "", raw[i]) for i in range(N)])
    build = time.perf_counter() - t

    flat = faiss.IndexFlatIP(D)
    flat.add(norm)

    def ours(q):
        return index.search(q, K)

    def numpy_brute(q):
        qn = q / np.linalg.norm(q)
        scores = norm @ qn
        top = np.argpartition(-scores, K)[:K]
        return top[np.argsort(-scores[top])]

    def numpy_argsort(q):
        qn = q / np.linalg.norm(q)
        scores = norm @ qn
        return np.argsort(-scores)[:K]

    def faiss_flat(q):
        qn = (q / np.linalg.norm(q))[None, :]
        return flat.search(qn, K)[1][0]

    # Same neighbours (rounding may reorder near-ties, so compare as sets) and the exact scores.
    agree = 0
    for q in queries[:5]:
        mine = ours(q)
        ids = {int(r.document.id) for r in mine}
        agree += len(ids & set(numpy_brute(q).tolist())) + len(ids & set(faiss_flat(q).tolist()))
        for r in mine:
            assert r.score == brasswick.cosine_similarity(q, raw[int(r.document.id)])
    overlap = agree / (10 * K)

    def per_query(*fns):
        """Median wall time of one query for each contender. Each contender answers all the
        queries back to back (a burst, as a search service sees them), in rounds that go
        through the contenders in turn so a change of load hits all of them. Between bursts the
        machine idles long enough for every library's waiting threads to go to sleep, so no
        contender runs beside another's spinning threads."""
        times = [[] for _ in fns]
        for _ in range(3):
            for fn, spent in zip(fns, times):
                time.sleep(SETTLE)
                for q in queries:
                    t = time.perf_counter()
                    fn(q)
                    spent.append(time.perf_counter() - t)
        return [sorted(spent)[len(spent) // 2] for spent in times]

    def after_idle(*fns):
        """Median wall time of a single query made after the machine has idled."""
        times = [[] for _ in fns]
        for q in queries[:8]:
            for fn, spent in zip(fns, times):
                time.sleep(SETTLE)
                t = time.perf_counter()
                fn(q)
                spent.append(time.perf_counter() - t)
        return [sorted(spent)[len(spent) // 2] for spent in times]

    t_ours, t_numpy, t_sort, t_faiss = per_query(ours, numpy_brute, numpy_argsort, faiss_flat)
    i_ours, i_numpy, i_sort, i_faiss = after_idle(ours, numpy_brute, numpy_argsort, faiss_flat)
    read_bw, read_all_bw, copy_bw = memory_bandwidth()
    data_gb = N * D * 4 / 1e9

    print(f"vector search, {N:,} x {D} float32, top {K} "
          f"(median wall ms per query in bursts, lower is better; load average {os.getloadavg()[0]:.1f})")
    print(f"  brasswick VectorIndex.search        {t_ours * 1e3:8.2f}   {data_gb / t_ours:6.1f} GB/s")
    print(f"  numpy matrix x query + argpartition {t_numpy * 1e3:8.2f}   {data_gb / t_numpy:6.1f} GB/s")
    print(f"  numpy matrix x query + argsort      {t_sort * 1e3:8.2f}   {data_gb / t_sort:6.1f} GB/s")
    print(f"  faiss IndexFlatIP                   {t_faiss * 1e3:8.2f}   {data_gb / t_faiss:6.1f} GB/s")
    print(f"  speed-up vs numpy {t_numpy / t_ours:5.2f}x (argsort {t_sort / t_ours:5.2f}x)   "
          f"vs faiss {t_faiss / t_ours:5.2f}x")
    print(f"  memory bandwidth: read {read_bw:.1f} GB/s on one core, {read_all_bw:.1f} GB/s on "
          f"{os.cpu_count()}; copy {copy_bw:.1f} GB/s; index scan at "
          f"{data_gb / t_ours / read_all_bw * 100:.0f}% of the all-core read bandwidth")
    print(f"  top-{K} agreement with numpy/faiss: {overlap * 100:.0f}%   "
          f"(index built in {build:.2f} s)")
    print(f"single query after {SETTLE:.1f} s idle (median wall ms)")
    print(f"  brasswick {i_ours * 1e3:.2f}   numpy+argpartition {i_numpy * 1e3:.2f}   "
          f"numpy+argsort {i_sort * 1e3:.2f}   faiss {i_faiss * 1e3:.2f}   "
          f"speed-up vs numpy {i_numpy / i_ours:.2f}x, vs faiss {i_faiss / i_ours:.2f}x")


def bench_conversions():
    values = [i / 384 for i in range(384)]
    doc = brasswick.EmbeddedDocument("d", "", values)
    n = 20_000
    make = min(timeit.repeat(lambda: brasswick.EmbeddedDocument("d", "", values), number=n, repeat=5)) / n
    back = min(timeit.repeat(lambda: doc.embedding, number=n, repeat=5)) / n
    arr = np.asarray(values, dtype=np.float32)
    np_back = min(timeit.repeat(arr.tolist, number=n, repeat=5)) / n
    dot = min(timeit.repeat(lambda: brasswick.dot_product(values, values), number=n, repeat=5)) / n
    npdot = min(timeit.repeat(lambda: np.dot(values, values), number=n, repeat=5)) / n
    print("384-float conversions (us per call)")
    print(f"  EmbeddedDocument(id, content, list)   {make * 1e6:6.2f}")
    print(f"  .embedding -> list                     {back * 1e6:6.2f}   "
          f"(numpy float32 array .tolist() {np_back * 1e6:6.2f}, {np_back / back:.1f}x)")
    print(f"  dot_product(list, list)                {dot * 1e6:6.2f}   "
          f"(numpy.dot on the same lists {npdot * 1e6:6.2f}, {npdot / dot:.1f}x)")


if __name__ == "__main__":
    bench_conversions()
    bench_search()
