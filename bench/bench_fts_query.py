"""Keyword search on questions that repeat a word or run to a megabyte:
fts_search_episodes, sparse_recall over title and content, and one round of retrieve_iterative,
next to the same searches with every copy of every word kept (the match expression built by hand,
run by Python's sqlite3), measured in the same run.

Questions: 3,000 copies of a word that most episodes hold, 3,000 copies of a word that few hold,
and 1 MB of English prose (Python's own help texts, from pydoc_data, repeated to length). The
episodes are those of bench_sqlite_store.py. Each search with every copy kept runs in a child
process that is stopped after --limit seconds; its figure then reads "> limit". A figure is the
shortest of up to five runs that fit in about two seconds, or of one run when it takes longer.

By default 10,000 episodes, 100 KB of prose and searches stopped after 10 s (about a minute);
--full gives 100,000 episodes, 1 MB of prose and 120 s.

    PYTHONPATH=python .venv/bin/python bench/bench_fts_query.py [--full | --episodes N --limit S
        --question-bytes B]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("KORVEL_EMBED_DIM", "8")

import numpy as np  # noqa: E402
import pydoc_data.topics  # noqa: E402

from bench_sqlite_store import episodes  # noqa: E402
from korvel_core.config import RetrievalConfig  # noqa: E402
from korvel_core.conversation import iterative as it  # noqa: E402
from korvel_core.search import recall  # noqa: E402
from korvel_core.store import VectorStore  # noqa: E402
from korvel_core.store import sqlite as db  # noqa: E402

K = 20
COLUMNS = ["title", "content"]
SEARCH = ("SELECT f.rowid AS rowid, bm25(episodes_fts) AS score FROM episodes_fts f JOIN episodes e "
          "ON e.id = f.rowid WHERE episodes_fts MATCH ? ORDER BY score LIMIT ?")
COLUMN_SEARCH = ("SELECT f.rowid AS rid, bm25(episodes_fts) AS s FROM episodes_fts f JOIN episodes t "
                 "ON t.rowid = f.rowid WHERE episodes_fts MATCH ? ORDER BY s LIMIT ?")


def every_copy(question):
    """The match expression with every kept word, one flat OR, as it was built before words were
    bounded: a word with "-" and an upper-case operator word written as FTS5 strings."""
    terms = db._fts_sanitize(question).split(" OR ")
    return " OR ".join('"%s"' % t if "-" in t or t in ("AND", "OR", "NOT", "NEAR") else t for t in terms)


def best_time(run):
    """The shortest of a few runs, as many as fit in about two seconds (one when it takes longer)."""
    times = []
    while not times or (sum(times) < 2.0 and len(times) < 5):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return min(times)


def prose(size):
    text = " ".join(pydoc_data.topics.topics.values())
    return (text * (size // len(text) + 1))[:size]


# ---- one round of retrieve_iterative ------------------------------------------------------------


def one_round(conn, faiss, question):
    it.embed = lambda texts: np.ones((1, int(os.environ["KORVEL_EMBED_DIM"])), dtype=np.float32)
    it.chat_text = lambda model, system, user, max_tokens: 'Decision: {"core": [0], "next_queries": []}'
    config = RetrievalConfig(max_rounds=1, seed_topk=10, subq_topk=5, max_subqueries=2)
    return it.retrieve_iterative(conn, faiss, question, None, config=config)


# ---- the searches with every copy kept, in a child process --------------------------------------


def before(kind, path, question_file):
    """Runs one search with every copy kept and prints its seconds."""
    import sqlite3

    with open(question_file, encoding="utf-8") as f:
        question = f.read()
    plain = sqlite3.connect(path)
    match = every_copy(question)

    def search(conn, query, k, owner=""):
        return [(r[0], -r[1]) for r in plain.execute(SEARCH, (match, k))]

    def sparse():
        best = {}
        for column in COLUMNS:
            for rid, s in plain.execute(COLUMN_SEARCH, ("{%s} : (%s)" % (column, match), K)):
                best[rid] = max(best.get(rid, float("-inf")), -s)
        ids = sorted(best, key=best.get, reverse=True)[:K]
        plain.execute("SELECT t.*, t.rowid AS _rid FROM episodes t WHERE t.rowid IN (%s)" % ",".join("?" * len(ids)),
                      ids).fetchall()

    if kind == "fts_search_episodes":
        seconds = best_time(lambda: search(None, question, K))
    elif kind == "sparse_recall":
        seconds = best_time(sparse)
    else:
        db.fts_search_episodes = search  # the round calls whatever the store module holds
        conn, faiss = db.connect(path), VectorStore()
        seconds = best_time(lambda: one_round(conn, faiss, question))
    print(json.dumps(seconds))


def timed_before(kind, path, question_file, limit):
    try:
        done = subprocess.run([sys.executable, __file__, "--before", kind, path, question_file],
                              capture_output=True, text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout)


# ---- the figures --------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--episodes", type=int, default=10_000)
    ap.add_argument("--limit", type=float, default=10.0, help="seconds after which a search with every copy stops")
    ap.add_argument("--question-bytes", type=int, default=100_000)
    ap.add_argument("--full", action="store_true", help="100,000 episodes, 1 MB of prose, stopped after 120 s")
    ap.add_argument("--before", nargs=3, metavar=("KIND", "DB", "QUESTION"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.before:
        return before(*args.before)
    if args.full:
        args.episodes, args.question_bytes, args.limit = 100_000, 1_000_000, 120.0
    sys.stdout.reconfigure(line_buffering=True)  # progress reaches a pipe (| tee) line by line

    questions = {
        '3,000 x "meeting" (in 99.9% of episodes)': "meeting " * 3000,
        '3,000 x "backupish" (in 1.5%)': "backupish " * 3000,
        f"{args.question_bytes / 1e6:g} MB of English prose": prose(args.question_bytes),
    }
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mem.db")
        print(f"writing {args.episodes:,} episodes ...")
        conn = db.connect(path)
        with db.tx(conn):
            for row in episodes(args.episodes):
                db.upsert_episode(conn, **row)
        faiss = VectorStore()
        searches = {
            "fts_search_episodes": lambda q: db.fts_search_episodes(conn, q, K),
            "sparse_recall": lambda q: recall.sparse_recall(conn, table="episodes", columns=COLUMNS, query=q, limit=K),
            "retrieve_iterative, 1 round": lambda q: one_round(conn, faiss, q),
        }
        print(f"{args.episodes} episodes, k={K}; 'every copy': each word as often as the question says it, "
              f"run by Python's sqlite3, stopped after {args.limit:g} s")
        print(f"{'':44}{'':30}{'ours (s)':>10}{'every copy (s)':>16}{'ratio':>8}")
        for name, question in questions.items():
            question_file = os.path.join(tmp, "question.txt")
            with open(question_file, "w", encoding="utf-8") as f:
                f.write(question)
            given = db._fts_sanitize(question).count(" OR ") + 1
            print(f"{name}: {len(question.encode()) / 1e3:,.0f} KB, {given:,} terms")
            for kind, search in searches.items():
                ours = best_time(lambda: search(question))
                theirs = timed_before(kind, path, question_file, args.limit)
                shown = f"> {args.limit:g}" if theirs is None else f"{theirs:.3f}"
                if theirs is not None:
                    ratio = f"{theirs / ours:.1f}"
                else:  # stopped before ours finished: no ratio to tell
                    ratio = f"> {args.limit / ours:.0f}" if ours < args.limit else "-"
                print(f"{'':44}{kind:30}{ours:10.3f}{shown:>16}{ratio:>8}")
        conn.close()


if __name__ == "__main__":
    main()
