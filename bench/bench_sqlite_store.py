"""Memory database: upsert_episode throughput and fts_search_episodes latency, next to Python's own
sqlite3 module running the identical statements in the same run.

By default 10,000 episodes (about two minutes); --full writes 100,000, where each search takes
about ten times as long (about twenty minutes). Each round prints both sides' figures as it
ends; the table at the end keeps each side's best round.

    PYTHONPATH=python .venv/bin/python bench/bench_sqlite_store.py [--full | --episodes N] [--queries 2000]
        [-k 20] [--rounds 2]
"""

import argparse
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

from korvel_core.store import sqlite as db

WORDS = ("meeting budget travel paris pasta doctor project deadline family garden music concert "
         "birthday school exam piano coffee hiking weekend invoice contract design review launch "
         "dinner flight hotel museum lecture report client server backup").split()

INSERT = ("INSERT OR IGNORE INTO episodes (title, content, subject, speaker, cell_idx, session_id, "
          "session_date, created_at, content_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
SEARCH = ("SELECT f.rowid AS rowid, bm25(episodes_fts) AS score FROM episodes_fts f JOIN episodes e "
          "ON e.id = f.rowid WHERE episodes_fts MATCH ? ORDER BY score LIMIT ?")


# A vocabulary with a long tail, so that a query term matches a realistic share of episodes.
VOCAB = WORDS + [f"{a}{b}" for a in WORDS for b in ("ing", "er", "s", "ed", "ly", "ion", "al",
                                                     "ity", "ment", "ness", "ful", "ish")]
WEIGHTS = [1.0 / (rank + 1) for rank in range(len(VOCAB))]


def text(rng, n):
    return " ".join(rng.choices(VOCAB, WEIGHTS, k=n))


def episodes(n, seed=7):
    rng = random.Random(seed)
    for i in range(n):
        content = text(rng, 40)
        yield dict(title=text(rng, 3), content=content,
                   subject=f"user{i % 50}", session_id=f"s{i // 4}", session_date="2024-05-01",
                   created_at="2024-05-01T10:00:00Z", content_hash=f"h{i}", speaker=None, cell_idx=i % 4)


def queries(n, seed=11):
    rng = random.Random(seed)
    return [" ".join(rng.sample(VOCAB[len(WORDS):], 2)) + "?" for _ in range(n)]


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def run_ours(path, rows, qs, k):
    conn = db.connect(str(path))
    t = time.perf_counter()
    with db.tx(conn):
        for r in rows:
            db.upsert_episode(conn, **r)
    insert_s = time.perf_counter() - t
    lat = []
    for q in qs:
        t = time.perf_counter()
        db.fts_search_episodes(conn, q, k)
        lat.append(time.perf_counter() - t)
    return insert_s, lat


def run_python(path, rows, qs, k):
    conn = sqlite3.connect(str(path), check_same_thread=False)
    conn.row_factory = sqlite3.Row
    conn.executescript(db.SCHEMA)
    conn.commit()
    t = time.perf_counter()
    for r in rows:
        conn.execute(INSERT, (r["title"], r["content"], r["subject"], r["speaker"] or r["subject"],
                              r["cell_idx"], r["session_id"], r["session_date"], r["created_at"],
                              r["content_hash"]))
    conn.commit()
    insert_s = time.perf_counter() - t
    lat = []
    for q in qs:
        t = time.perf_counter()
        safe = db._fts_sanitize(q)
        [(row["rowid"], -row["score"]) for row in conn.execute(SEARCH, (safe, k)).fetchall()]
        lat.append(time.perf_counter() - t)
    return insert_s, lat


def report_round(name, n, result):
    insert_s, lat = result
    print(f"  {name:14} {n / insert_s:10.0f} inserts/s   search p50 {percentile(lat, 0.50) * 1e3:8.3f} ms"
          f"   p95 {percentile(lat, 0.95) * 1e3:8.3f} ms")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line
    ap = argparse.ArgumentParser()
    ap.add_argument("--episodes", type=int, default=10_000)
    ap.add_argument("--full", action="store_true", help="100,000 episodes")
    ap.add_argument("--queries", type=int, default=2_000)
    ap.add_argument("-k", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    n = 100_000 if args.full else args.episodes
    print(f"generating {n:,} episodes and {args.queries:,} queries ...")
    rows = list(episodes(n))
    qs = queries(args.queries)
    # Interleaved rounds on fresh files; each side keeps its best insert time and its
    # latencies from the round of that best time.
    ours = theirs = None
    with tempfile.TemporaryDirectory() as tmp:
        for round_ in range(args.rounds):
            print(f"round {round_ + 1} of {args.rounds}: each side writes {n:,} episodes into a new file, "
                  f"then runs {args.queries:,} searches ...")
            t = run_python(Path(tmp) / f"py{round_}.db", rows, qs, args.k)
            report_round("python sqlite3", n, t)
            o = run_ours(Path(tmp) / f"ours{round_}.db", rows, qs, args.k)
            report_round("korvel_core", n, o)
            theirs = t if theirs is None or t[0] < theirs[0] else theirs
            ours = o if ours is None or o[0] < ours[0] else ours
    print(f"\n{n} episodes, {args.queries} queries, k={args.k}, best of {args.rounds} rounds")
    print(f"{'':28}{'korvel_core':>14}{'python sqlite3':>16}{'ratio':>8}")
    ins = [n / ours[0], n / theirs[0]]
    print(f"{'upsert_episode inserts/s':28}{ins[0]:14.0f}{ins[1]:16.0f}{ins[0] / ins[1]:8.2f}")
    for name, p in (("search p50 (ms)", 0.50), ("search p95 (ms)", 0.95)):
        a, b = percentile(ours[1], p) * 1e3, percentile(theirs[1], p) * 1e3
        print(f"{name:28}{a:14.3f}{b:16.3f}{a / b:8.2f}")


if __name__ == "__main__":
    main()
