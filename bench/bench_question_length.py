"""What a keyword question costs by its length: fts_search_episodes on questions of English prose
of 200 B, 1 KB, 4 KB and 16 KB over episodes of English text, next to Python's sqlite3 running the
same statement with the same match expression in the same run; then the cost of looking for
pending signals (Ctrl-C) during a search: the same searches on the main thread, where the check is
on, and on another thread, where it is off; then how soon Ctrl-C stops the longest question; last,
questions of 10^4 to 10^6 distinct words: how long their preparation takes (sanitising, counting
the copies of each word with the index's tokenizer, writing the expression), how long the whole
search takes, and how soon Ctrl-C stops it, sent during the preparation and during FTS5's work.

The episodes are 40-word passages of Python's own help texts (pydoc_data), or passages of
--words words, the questions are taken from other help texts. A figure is the shortest of up to
five runs that fit in about two seconds, or of one run when it takes longer. By default 10,000
episodes (a few minutes); --full gives the 100,000-episode table that the README quotes, and
--episodes 8000 --words 600 the fewer, longer episodes that cost as much.

    PYTHONPATH=python .venv/bin/python bench/bench_question_length.py [--full | --episodes N] [--words W]
"""

import _thread
import argparse
import os
import random
import signal
import sqlite3
import tempfile
import threading
import time

import pydoc_data.topics

from bench_fts_query import best_time
from korvel_core.store import sqlite as db

K = 20
LENGTHS = [("200 B", 200), ("1 KB", 1_000), ("4 KB", 4_000), ("16 KB", 16_000)]
TOPICS = [pydoc_data.topics.topics[name] for name in sorted(pydoc_data.topics.topics)]
EPISODE_TEXT = " ".join(TOPICS[: len(TOPICS) // 2]).split()
QUESTION_TEXT = " ".join(" ".join(TOPICS[len(TOPICS) // 2:]).split())
SHORT = ["when did we book the hotel", "what did the doctor say about the results", "exception handler",
         "how are arguments passed", "loop variable scope", "class attribute lookup order"]


def say(text):
    print(text, flush=True)


def episodes(n, words=40, seed=7):
    rng = random.Random(seed)
    for i in range(n):
        at = rng.randrange(len(EPISODE_TEXT) - words - 3)
        yield dict(title=" ".join(EPISODE_TEXT[at:at + 3]), content=" ".join(EPISODE_TEXT[at + 3:at + 3 + words]),
                   subject=f"user{i % 50}", session_id=f"s{i // 4}", session_date="2024-05-01",
                   created_at="2024-05-01T10:00:00Z", content_hash=f"h{i}", speaker=None, cell_idx=i % 4)


def question(size):
    return QUESTION_TEXT[:size].rsplit(" ", 1)[0]


class Recording:
    """A connection for the store module that runs every statement on plain sqlite3 and keeps it."""

    def __init__(self, conn):
        self.conn, self.statements = conn, []

    def execute(self, sql, params=()):
        self.statements.append((sql, params))
        return self.conn.execute(sql, params)


def same_statement(plain, text):
    """The statement (and its parameters) that fts_search_episodes runs for `text` on a connection
    other than ours: the joined ranking with the match expression built for the question. It is the
    last one: a question of more than 8 terms first reads the index's declaration."""
    recording = Recording(plain)
    db.fts_search_episodes(recording, text, K)
    return recording.statements[-1]


def on_another_thread(run):
    """best_time(run), measured on a thread of its own, where no signal check is made."""
    result = []
    worker = threading.Thread(target=lambda: result.append(best_time(run)))
    worker.start()
    worker.join()
    return result[0]


def stop_latency(search, after):
    """Seconds from SIGINT, sent `after` seconds into search(), to its KeyboardInterrupt."""
    sent = []

    def send():
        time.sleep(after)
        sent.append(time.perf_counter())
        signal.raise_signal(signal.SIGINT)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        search()
        raise RuntimeError("the search ended before SIGINT arrived: use a longer question or more episodes")
    except KeyboardInterrupt:
        stopped = time.perf_counter()
    finally:
        sender.join()
    return stopped - sent[0]


class PreparationOnly:
    """A connection for the store module that reads the schema from plain sqlite3 and answers the
    ranking statement with no rows: a search on it costs the preparation of its question."""

    def __init__(self, conn):
        self.conn = conn

    def execute(self, sql, params=()):
        if "MATCH" in sql:
            return self.conn.execute("SELECT 1 WHERE 0")
        return self.conn.execute(sql, params)


def interrupt_latency(search, after):
    """Seconds from Ctrl-C (_thread.interrupt_main), sent `after` seconds into search(), to its
    KeyboardInterrupt; None when the search ended first."""
    sent = []

    def send():
        sent.append(time.perf_counter())
        _thread.interrupt_main()
    timer = threading.Timer(after, send)
    timer.start()
    try:
        search()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.cancel()
        timer.join()
    try:
        time.sleep(0.05)  # an interrupt that came after the search ends here
    except KeyboardInterrupt:
        pass
    return None


def distinct_words_table(conn, plain):
    say("\nquestions of distinct words: preparation, the whole search, and how soon Ctrl-C stops it,"
        " sent halfway through the preparation and 0.1 s and 0.5 s after it")
    say(f"{'words':>10}{'prep (s)':>10}{'search (s)':>12}{'stop (ms): half':>18}{'+0.1 s':>9}{'+0.5 s':>9}")
    for n in (10_000, 100_000, 300_000, 1_000_000):
        text = " ".join(f"w{i}" for i in range(n))
        prep = best_time(lambda: db.fts_search_episodes(PreparationOnly(plain), text, K))
        whole = best_time(lambda: db.fts_search_episodes(conn, text, K))
        stops = []
        for after in (prep / 2, prep + 0.1, prep + 0.5):
            latency = interrupt_latency(lambda: db.fts_search_episodes(conn, text, K), after) \
                if after < whole else None
            stops.append("-" if latency is None else f"{latency * 1e3:.0f}")
        say(f"{n:>10,}{prep:10.3f}{whole:12.3f}{stops[0]:>18}{stops[1]:>9}{stops[2]:>9}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--episodes", type=int, default=10_000)
    ap.add_argument("--full", action="store_true", help="100,000 episodes, as the README's table")
    ap.add_argument("--words", type=int, default=40, help="words of an episode's content")
    ap.add_argument("--distinct-only", action="store_true", help="only the table of questions of distinct words")
    args = ap.parse_args()
    n = 100_000 if args.full else args.episodes

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mem.db")
        say(f"writing {n:,} episodes of {args.words} words of English text ...")
        conn = db.connect(path)
        with db.tx(conn):
            for row in episodes(n, args.words):
                db.upsert_episode(conn, **row)
        plain = sqlite3.connect(path)
        if args.distinct_only:
            distinct_words_table(conn, plain)
            plain.close()
            conn.close()
            return

        say(f"\n{n:,} episodes, k={K}; 'sqlite3': Python's sqlite3 running the same statement")
        say(f"{'question':>10}{'terms':>8}{'ours (s)':>12}{'sqlite3 (s)':>14}{'ratio':>8}")
        for name, size in LENGTHS:
            text = question(size)
            terms = db._fts_sanitize(text).count(" OR ") + 1
            say(f"{name:>10}{terms:>8,}   searching ...")
            ours = best_time(lambda: db.fts_search_episodes(conn, text, K))
            sql, params = same_statement(plain, text)
            theirs = best_time(lambda: plain.execute(sql, params).fetchall())
            say(f"{name:>10}{terms:>8,}{ours:12.3f}{theirs:14.3f}{theirs / ours:8.2f}")

        say("\nlooking for pending signals: the same searches with the check (main thread) and without (another thread)")
        say(f"{'searches':>34}{'with (ms)':>12}{'without (ms)':>14}{'cost':>8}")
        kinds = [(f"{len(SHORT)} short questions, each", SHORT), ("200 B of prose", [question(200)])]
        for name, texts in kinds:
            def run(texts=texts):
                for text in texts:
                    db.fts_search_episodes(conn, text, K)
            # Alternated, so that a change of the machine's load shows in both.
            with_check, without = [], []
            for _ in range(7):
                with_check.append(best_time(run))
                without.append(on_another_thread(run))
            per = 1e3 / len(texts)
            a, b = min(with_check) * per, min(without) * per
            say(f"{name:>34}{a:12.3f}{b:14.3f}{(a - b) / b:+8.1%}")

        text = question(LENGTHS[-1][1])
        say(f"\nCtrl-C during the {LENGTHS[-1][0]} question: how long after SIGINT the search raises")
        latencies = sorted(stop_latency(lambda: db.fts_search_episodes(conn, text, K), after)
                           for after in (0.2, 0.3, 0.4, 0.5, 0.6))
        whole = best_time(lambda: db.fts_search_episodes(conn, text, K))
        say(f"stopped after {latencies[len(latencies) // 2] * 1e3:.0f} ms (median of {len(latencies)},"
            f" at most {latencies[-1] * 1e3:.0f} ms); the whole search, which sqlite3 runs to its end:"
            f" {whole * 1e3:.0f} ms")
        distinct_words_table(conn, plain)
        plain.close()
        conn.close()


if __name__ == "__main__":
    main()
