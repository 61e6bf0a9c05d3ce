"""Benchmark of korvel_core.store.vector_store.VectorStore.search_vec and save as a host calls them.

Each figure is printed next to the alternative measured in the same run: a FAISS-free numpy
search over the same float32 matrix (matrix @ q, then argpartition for the best k). Saving: a
save that finds the file as the store last wrote it, and one that finds another store's save
there and merges, against numpy writing the same floats and ids to a new file, flushed to disk
and renamed over the old one. Memory: the resident memory that a store holding n vectors of
width d adds to the process, after adding them and after loading them from the store's file,
against n x (4d + 8) bytes.

    PYTHONPATH=python .venv/bin/python bench/bench_vector_store.py [n d]...
    (default: 1000000 256 200000 1536, about three minutes)
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

EP = 5000000000
FACT = 6000000000
K = 10


def ids_for(rows):
    """Half episodes, half atomic facts, so that a prefix admits every other vector."""
    rows = np.asarray(rows, dtype=np.int64)
    return np.where(rows % 2 == 1, FACT, EP) + rows // 2


def timed(fn, min_seconds=1.0):
    fn()
    runs = []
    start = time.perf_counter()
    while len(runs) < 5 or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        runs.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(runs), min(runs)


def numpy_top_k(scores, ids, k):
    k = min(k, len(scores))
    part = np.argpartition(-scores, k - 1)[:k]
    order = part[np.argsort(-scores[part], kind="stable")]
    return list(zip(ids[order].tolist(), scores[order].tolist()))


def speed(n, d):
    os.environ["KORVEL_EMBED_DIM"] = str(d)
    from korvel_core.store.vector_store import VectorStore

    print(f"\n{n} vectors of width {d} ({n * d * 4 / 1e6:.0f} MB of floats), k={K}: adding them ...")
    rng = np.random.default_rng(42)
    matrix = rng.standard_normal((n, d), dtype=np.float32)
    ids = ids_for(np.arange(n))
    store = VectorStore()
    for start in range(0, n, 100000):
        store.add_embedded(ids[start:start + 100000], matrix[start:start + 100000])
    q = rng.standard_normal(d, dtype=np.float32)
    allowed = ids[rng.choice(n, 1000, replace=False)]
    is_ep = (ids >= EP) & (ids < EP + 10 ** 9)
    row_of = {int(i): r for r, i in enumerate(ids)}  # the numpy side's own id lookup
    allowed_rows = np.array([row_of[int(i)] for i in allowed])

    cases = [
        ("full scan",
         lambda: store.search_vec(q, K),
         lambda: numpy_top_k(matrix @ q, ids, K)),
        ("prefix scan",
         lambda: store.search_vec(q, K, prefix=EP),
         lambda: numpy_top_k(np.where(is_ep, matrix @ q, -np.inf), ids, K)),
        ("1000 ids",
         lambda: store.search_vec(q, K, allowed_ids=allowed),
         lambda: numpy_top_k(matrix[allowed_rows] @ q, ids[allowed_rows], K)),
    ]
    results = {}
    for name, ours, theirs in cases:
        assert [i for i, _ in ours()] == [i for i, _ in theirs()], name
        ours_ms, ours_best = timed(ours)
        theirs_ms, _ = timed(theirs)
        results[name] = ours_ms
        print(f"  {name:12} search_vec {1e3 / ours_ms:9.1f} q/s (median {ours_ms:8.3f} ms, best {ours_best:8.3f} ms)"
              f"   numpy {1e3 / theirs_ms:8.1f} q/s ({theirs_ms:8.3f} ms)   {theirs_ms / ours_ms:5.1f}x")
    print(f"  1000 ids vs full scan through search_vec: {results['full scan'] / results['1000 ids']:.0f}x faster")
    saving(store, matrix, ids)


def numpy_save(matrix, ids, path):
    tmp = path + ".numpy-tmp"
    with open(tmp, "wb") as f:
        matrix.tofile(f)
        ids.tofile(f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def saving(store, matrix, ids, runs=3):
    from korvel_core.store.vector_store import VectorStore

    print("  saving: the store's file, then another store's save in between ...")
    with tempfile.TemporaryDirectory() as tmp:
        store.index_path = os.path.join(tmp, "index.faiss")
        store.save()
        other = VectorStore(store.index_path)
        plain, numpy_ms, merged = [], [], []
        for run in range(runs):
            t0 = time.perf_counter()
            store.save()
            plain.append((time.perf_counter() - t0) * 1e3)
            t0 = time.perf_counter()
            numpy_save(matrix, ids, os.path.join(tmp, "numpy.bin"))
            numpy_ms.append((time.perf_counter() - t0) * 1e3)
            other.add_embedded([7 + run], matrix[:1])
            other.save()
            t0 = time.perf_counter()
            store.save()
            merged.append((time.perf_counter() - t0) * 1e3)
        plain_ms, theirs_ms, merged_ms = (statistics.median(x) for x in (plain, numpy_ms, merged))
        print(f"  save, file as last written  {plain_ms:9.1f} ms   numpy write {theirs_ms:9.1f} ms   "
              f"{theirs_ms / plain_ms:5.2f}x")
        print(f"  save, another store saved  {merged_ms:10.1f} ms   numpy write {theirs_ms:9.1f} ms   "
              f"{theirs_ms / merged_ms:5.2f}x")


MEMORY_CHILD = r"""
import os, sys
import numpy as np
n, d, mode, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
os.environ["KORVEL_EMBED_DIM"] = str(d)
from korvel_core.store.vector_store import VectorStore

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

VectorStore()  # load the module and its libraries before measuring
rng = np.random.default_rng(1)
chunk = rng.standard_normal((10000, d), dtype=np.float32)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
rss0, peak0 = status("VmRSS:"), status("VmHWM:")
if mode == "add":
    store = VectorStore(path)
    for start in range(0, n, 10000):
        m = min(10000, n - start)
        store.add_embedded(np.arange(start, start + m) + 5000000000, chunk[:m])
    store.save()
else:
    store = VectorStore(path)
assert store.index.ntotal == n
print(status("VmRSS:") - rss0, status("VmHWM:") - peak0)
"""


def memory(n, d):
    budget = n * (4 * d + 8)
    print("  memory: adding the vectors in a fresh process, then loading them in another ...")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.faiss")
        for mode in ("add", "load"):
            out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(n), str(d), mode, path],
                                 capture_output=True, text=True, check=True).stdout.split()
            rss, peak = int(out[0]), int(out[1])
            how = "added in chunks of 10000" if mode == "add" else "loaded from its file   "
            print(f"  memory, {how}: resident {rss / 1e6:8.1f} MB ({rss / budget:.3f}x), "
                  f"peak {peak / 1e6:8.1f} MB ({peak / budget:.3f}x) of n x (4d + 8) = {budget / 1e6:.1f} MB")


def main(argv):
    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line
    sizes = [(int(argv[i]), int(argv[i + 1])) for i in range(0, len(argv) - 1, 2)] or [(1000000, 256), (200000, 1536)]
    for n, d in sizes:
        # The width is fixed when the module loads: each size runs in its own process.
        if len(sizes) > 1:
            subprocess.run([sys.executable, __file__, str(n), str(d)], check=True)
            continue
        speed(n, d)
        memory(n, d)


if __name__ == "__main__":
    main(sys.argv[1:])
