"""Benchmark of korvel_core.search.recall as a host calls it.

On n episodes with vectors of width d (default 100000 and 256): per query, sparse_recall over
title and content, dense_recall within the episode prefix and merge_by_id_max of the two, with a
precomputed query vector. Each figure is printed next to the same work written with Python's
sqlite3 (the same statements), numpy (matrix @ q, the prefix as a mask, argpartition) and plain
Python loops, measured in the same run, rounds interleaved. Two query mixes: questions as people
ask them (their common words match most episodes, so FTS5's bm25 dominates both sides) and
keyword queries of content words. Two floors show what neither side can go below: the keyword
statements alone (run by sqlite3, nothing converted), and the vector scan alone (search_vec
against numpy's matrix @ q). Also: the rerank of 100 candidates with the stand-in
cross-encoder, against the same rerank written in Python.

By default 10,000 episodes (under a minute); --full gives 100,000 (two to three minutes).

    PYTHONPATH=python .venv/bin/python bench/bench_recall.py [--full | --episodes N] [--dim 256]

The memory database is built once per (n, d) in the temporary folder and reused.
"""

import argparse
import asyncio
import math
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--episodes", type=int, default=10000)
    ap.add_argument("--full", action="store_true", help="100,000 episodes")
    ap.add_argument("--dim", type=int, default=256, help="vector width (KORVEL_EMBED_DIM)")
    args = ap.parse_args()
    return 100000 if args.full else args.episodes, args.dim


N, D = parse_args()
os.environ["KORVEL_EMBED_DIM"] = str(D)

import numpy as np  # noqa: E402

from korvel_algo.types import Candidate  # noqa: E402
from korvel_core.search import recall  # noqa: E402
from korvel_core.search.cross_encoder import rerank_ce  # noqa: E402
from korvel_core.store import VectorStore  # noqa: E402
from korvel_core.store import sqlite as db  # noqa: E402

EP = db.EMBED_PREFIX_EPISODE
LIMIT = 20
ROUNDS = 5
COMMON = ("the a to and of in we i you she he it was for on with that my her his at about did is "
          "be have had went told said when what where how who our they this from after before").split()
NAMES = [f"Name{i}" for i in range(300)]


def corpus_words(rng, count):
    """Word ids of a Zipf-like vocabulary of 30000 content words."""
    ranks = np.arange(1, 30001)
    p = 1.0 / ranks ** 1.05
    return rng.choice(30000, size=count, p=p / p.sum())


def episode_texts(rng, n):
    lengths = rng.integers(40, 120, size=n)
    content_ids = corpus_words(rng, int(lengths.sum()))
    common_pick = rng.integers(0, len(COMMON), size=int(lengths.sum()))
    is_common = rng.random(int(lengths.sum())) < 0.4
    title_ids = corpus_words(rng, n * 6)
    names = rng.integers(0, len(NAMES), size=n)
    pos = 0
    for i in range(n):
        words = [COMMON[common_pick[j]] if is_common[j] else f"w{content_ids[j]}"
                 for j in range(pos, pos + lengths[i])]
        pos += lengths[i]
        words[0] = NAMES[names[i]]
        title = " ".join(f"w{t}" for t in title_ids[6 * i:6 * i + int(3 + i % 4)])
        yield title, " ".join(words)


def memory(folder):
    """The cached memory database of n episodes, and a vector store holding their vectors."""
    path = folder / f"recall_bench_{N}_{D}.db"
    if not path.exists():
        print(f"building {path} ({N} episodes) ...", flush=True)
        tmp = path.with_suffix(".partial")
        for suffix in ("", "-wal", "-shm"):
            Path(str(tmp) + suffix).unlink(missing_ok=True)
        conn = db.connect(str(tmp))
        rng = np.random.default_rng(7)
        rows = [(title, content, NAMES[i % len(NAMES)], f"s{i // 10}", "2024-01-01", i % 10,
                 "2024-01-01T00:00:00Z", f"h{i}", EP + i + 1)
                for i, (title, content) in enumerate(episode_texts(rng, N))]
        with db.tx(conn):
            conn.executemany("INSERT INTO episodes (title, content, subject, session_id, session_date, cell_idx, "
                             "created_at, content_hash, embedding_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        conn.close()
        tmp.rename(path)
    else:
        print(f"using {path}, built by an earlier run")
    print(f"adding {N} vectors of width {D} to the index ...")
    vecs = np.random.default_rng(11).standard_normal((N, D), dtype=np.float32)
    vecs /= np.linalg.norm(vecs, axis=1, keepdims=True)
    ids = np.arange(1, N + 1, dtype=np.int64) + EP
    faiss = VectorStore()
    for start in range(0, N, 50000):
        faiss.add_embedded(ids[start:start + 50000], vecs[start:start + 50000])
    return path, faiss, vecs, ids


def queries(rng, count):
    questions, keywords = [], []
    for _ in range(count):
        words = [f"w{w}" for w in rng.integers(50, 3000, size=3)]
        name = NAMES[int(rng.integers(len(NAMES)))]
        questions.append(f"When did {name} talk about the {words[0]} and {words[1]}?")
        keywords.append(f"{name} {words[1]} {words[2]}")
    return questions, keywords


# ---- the same work in Python ------------------------------------------------------------------

NOISE = {"vector", "subject_vector", "_distance", "_score", "created_at", "updated_at", "embedding_id",
         "subject_embedding_id"}


def py_match(query):
    """The sanitised query as FTS5 must read it: hyphenated and operator words as strings."""
    terms = []
    for piece in query.split():
        term = "".join(ch for ch in piece if ch.isalnum() or ch in "_-")
        if len(term) >= 2:
            terms.append(f'"{term}"' if "-" in term or term in ("AND", "OR", "NOT", "NEAR") else term)
    return " OR ".join(terms)


def py_candidate(row, source, score, drop_rid=False):
    d = dict(row)
    if drop_rid:
        d.pop("_rid", None)
    md = {k: v for k, v in d.items() if k not in NOISE and k != "id"}
    return Candidate(id=str(d["id"]), score=float(score), source=source, metadata=md)


def py_sparse(conn, query, limit):
    terms = py_match(query)
    best = {}
    if terms:
        for col in ("title", "content"):
            sql = ("SELECT f.rowid AS rid, bm25(episodes_fts) AS s FROM episodes_fts f JOIN episodes t "
                   "ON t.rowid = f.rowid WHERE episodes_fts MATCH ? ORDER BY s LIMIT ?")
            for rid, s in conn.execute(sql, (f"{{{col}}} : ({terms})", limit)).fetchall():
                if -s > best.get(rid, -math.inf):
                    best[rid] = -s
    if not best:
        return []
    ordered = sorted(best.items(), key=lambda kv: kv[1], reverse=True)[:limit]
    ids = [rid for rid, _ in ordered]
    rows = conn.execute("SELECT t.*, t.rowid AS _rid FROM episodes t WHERE t.rowid IN (%s)"
                        % ",".join("?" * len(ids)), ids).fetchall()
    by_rid = {row["_rid"]: row for row in rows}
    return [py_candidate(by_rid[rid], "keyword", s, True) for rid, s in ordered if rid in by_rid]


def statements_alone(conn, query, limit):
    """The statements of keyword recall and nothing else: the floor under both sides."""
    terms = py_match(query)
    rids = set()
    for col in ("title", "content"):
        sql = ("SELECT f.rowid AS rid, bm25(episodes_fts) AS s FROM episodes_fts f JOIN episodes t "
               "ON t.rowid = f.rowid WHERE episodes_fts MATCH ? ORDER BY s LIMIT ?")
        rids.update(rid for rid, _ in conn.execute(sql, (f"{{{col}}} : ({terms})", limit)).fetchall())
    ids = sorted(rids)[:limit]
    conn.execute("SELECT t.*, t.rowid AS _rid FROM episodes t WHERE t.rowid IN (%s)" % ",".join("?" * len(ids)),
                 ids).fetchall()


def py_dense(conn, vecs, ids, qvec, limit):
    sims = vecs @ qvec
    sims[(ids < EP) | (ids >= EP + 1000000000)] = -np.inf
    k = min(max(1, limit), len(sims))
    top = np.argpartition(-sims, k - 1)[:k]
    top = top[np.argsort(-sims[top], kind="stable")]
    hits = [(int(ids[i]), float(sims[i])) for i in top if np.isfinite(sims[i])]
    row_ids = [vid - EP for vid, _ in hits]
    rows = conn.execute("SELECT t.* FROM episodes t WHERE t.id IN (%s)" % ",".join("?" * len(row_ids)),
                        row_ids).fetchall()
    by_id = {row["id"]: row for row in rows}
    return [py_candidate(by_id[rid], "vector", min(1.0, max(0.0, sim)), False)
            for (vid, sim), rid in zip(hits, row_ids) if rid in by_id]


def py_merge(a, b):
    best = {}
    for c in list(a) + list(b):
        held = best.get(c.id)
        if held is None or c.score > held.score:
            best[c.id] = c
    return sorted(best.values(), key=lambda c: c.score, reverse=True)


async def py_rerank(query, candidates):
    passages = [str(c.metadata.get("content", "")) for c in candidates]
    pairs = await asyncio.to_thread(rerank_ce, query, passages, None)
    return [candidates[i].model_copy(update={"score": float(s)}) for i, s in pairs if 0 <= i < len(candidates)]


# ---- measuring --------------------------------------------------------------------------------

def percentiles(ms):
    ms = sorted(ms)
    return statistics.median(ms), ms[min(len(ms) - 1, int(round(0.95 * (len(ms) - 1))))]


def time_one(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1e3


def main():
    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line
    folder = Path(tempfile.gettempdir())
    path, faiss, vecs, ids = memory(folder)
    ours = db.connect(str(path))
    plain = sqlite3.connect(str(path))
    plain.row_factory = sqlite3.Row
    rng = np.random.default_rng(3)
    questions, keywords = queries(rng, 40)
    qvecs = [rng.standard_normal(D).astype(np.float32) for _ in questions]

    def native(query, qvec):
        a = recall.sparse_recall(ours, table="episodes", columns=["title", "content"], query=query, limit=LIMIT)
        b = recall.dense_recall(ours, faiss, table="episodes", prefix=EP, qvec=qvec, limit=LIMIT)
        return recall.merge_by_id_max(a, b)

    def python(query, qvec):
        return py_merge(py_sparse(plain, query, LIMIT), py_dense(plain, vecs, ids, qvec, LIMIT))

    print("checking that both sides give the same answers ...")
    # Same answers on both sides before anything is timed.
    for query, qvec in zip(questions[:5] + keywords[:5], qvecs[:5] * 2):
        got, want = native(query, qvec), python(query, qvec)
        assert [(c.id, round(c.score, 4)) for c in got] == [(c.id, round(c.score, 4)) for c in want], query

    print(f"{N} episodes, vectors of width {D}, limit {LIMIT}; per query (ms), rounds interleaved")
    print(f"{'':34} {'recall p50':>10} {'p95':>8}   {'Python p50':>10} {'p95':>8}   {'ratio p50':>9}")
    parts = {
        "sparse_recall (2 columns)": (
            lambda q, v: recall.sparse_recall(ours, table="episodes", columns=["title", "content"], query=q, limit=LIMIT),
            lambda q, v: py_sparse(plain, q, LIMIT)),
        "dense_recall (episode prefix)": (
            lambda q, v: recall.dense_recall(ours, faiss, table="episodes", prefix=EP, qvec=v, limit=LIMIT),
            lambda q, v: py_dense(plain, vecs, ids, v, LIMIT)),
        "all three (with merge_by_id_max)": (native, python),
        "floor: keyword statements alone": (lambda q, v: statements_alone(plain, q, LIMIT),) * 2,
        "floor: the vector scan alone": (lambda q, v: faiss.search_vec(v, LIMIT, prefix=EP), lambda q, v: vecs @ v),
    }
    # Questions cost a few hundred milliseconds each: fewer of them.
    for mix, texts, rounds in (("questions", questions[:20], 3), ("keyword queries", keywords, ROUNDS)):
        print(mix)
        for label, (ours_fn, py_fn) in parts.items():
            mine, theirs = [], []
            for _ in range(rounds):
                for query, qvec in zip(texts, qvecs):
                    mine.append(time_one(lambda: ours_fn(query, qvec)))
                    theirs.append(time_one(lambda: py_fn(query, qvec)))
            (m50, m95), (t50, t95) = percentiles(mine), percentiles(theirs)
            print(f"  {label:32} {m50:10.2f} {m95:8.2f}   {t50:10.2f} {t95:8.2f}   {t50 / m50:8.2f}x")

    # Rerank of 100 candidates by their content with the stand-in cross-encoder.
    cands = native(keywords[0], qvecs[0]) + native(keywords[1], qvecs[1]) + native(questions[2], qvecs[2])
    cands = (cands * (100 // max(1, len(cands)) + 1))[:100]
    fn = recall.build_rerank_fn(recall.CrossEncoderRerankProvider(), text_field="content")
    mine, theirs = [], []
    for _ in range(20):
        mine.append(time_one(lambda: asyncio.run(fn(questions[0], cands))))
        theirs.append(time_one(lambda: asyncio.run(py_rerank(questions[0], cands))))
    (m50, m95), (t50, t95) = percentiles(mine), percentiles(theirs)
    scorer = [time_one(lambda: rerank_ce(questions[0], [c.metadata["content"] for c in cands], None))
              for _ in range(20)]
    print(f"rerank of 100 candidates     {m50:10.2f} {m95:8.2f}   {t50:10.2f} {t95:8.2f}   {t50 / m50:8.2f}x"
          f"   (the stand-in scorer alone: {statistics.median(scorer):.2f} ms)")


if __name__ == "__main__":
    main()
