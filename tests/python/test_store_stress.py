"""Many threads on one connection and one VectorStore: writers serialised by their own lock,
readers under none (vectors) or READ_LOCK (rows), as the pipelines use the store; and cursors
read step by step while other threads use the connection."""

import threading

import numpy as np

from korvel_core.store import VectorStore
from korvel_core.store import sqlite as db

WRITERS, READERS, PER_WRITER = 4, 4, 60


def unit(seed, dim):
    v = np.random.default_rng(seed).standard_normal(dim).astype(np.float32)
    return v / np.linalg.norm(v)


def test_mixed_writers_and_readers_lose_nothing(conn):
    faiss = VectorStore()
    dim = faiss.index.d
    write_lock = threading.Lock()
    committed, errors = [], []
    stop = threading.Event()

    def writer(n):
        try:
            for i in range(PER_WRITER):
                with write_lock:
                    with db.tx(conn):
                        eid = db.upsert_episode(
                            conn, title=f"t{n}", content=f"writer{n} note {i}", subject=f"w{n}",
                            session_id=f"s{n}", session_date="2024-01-01", created_at="c",
                            content_hash="h", cell_idx=i)
                vid = db.EMBED_PREFIX_EPISODE + eid
                vec = unit(eid, dim)
                with write_lock:
                    faiss.add_embedded([vid], vec[None, :])
                    with db.tx(conn):
                        db.set_episode_embedding(conn, eid, vid)
                committed.append((eid, vid))
        except Exception as e:  # pragma: no cover - reported by the assertion below
            errors.append(e)

    def reader(n):
        try:
            while not stop.is_set():
                with db.READ_LOCK:
                    hits = db.fts_search_episodes(conn, f"writer{n} note", 5)
                    db.get_episodes(conn, [h[0] for h in hits])
                    ids = db.episode_embedding_ids(conn, f"w{n}")
                faiss.search_vec(unit(n, dim), 5, prefix=db.EMBED_PREFIX_EPISODE)
                if ids:
                    for vid, _ in faiss.search_vec(unit(n, dim), 3, allowed_ids=ids):
                        assert vid in ids
        except Exception as e:  # pragma: no cover
            errors.append(e)

    writers = [threading.Thread(target=writer, args=(n,)) for n in range(WRITERS)]
    readers = [threading.Thread(target=reader, args=(n,)) for n in range(READERS)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()

    assert errors == []
    rows = conn.execute("SELECT id, embedding_id FROM episodes").fetchall()
    assert sorted((r[0], r[1]) for r in rows) == sorted(committed)
    assert len(rows) == WRITERS * PER_WRITER
    assert faiss.index.ntotal == len(committed)
    for eid, vid in committed[::17]:
        assert faiss.search_vec(unit(eid, dim), 1)[0][0] == vid


# ---- cursors read step by step while other threads use the connection -------------------------

ROWS = 3000


def numbers(conn):
    conn.execute("CREATE TABLE numbers (x INTEGER)")
    conn.executemany("INSERT INTO numbers VALUES (?)", ((i,) for i in range(ROWS)))
    conn.commit()


def _fetched_one_by_one(cur):
    rows = []
    while (row := cur.fetchone()) is not None:
        rows.append(row)
    return rows


def _fetched_seven_at_a_time(cur):
    rows = []
    while batch := cur.fetchmany(7):
        rows.extend(batch)
    return rows


READS = {"iteration": list, "fetchone": _fetched_one_by_one, "fetchmany": _fetched_seven_at_a_time,
         "fetchall": lambda cur: cur.fetchall()}


def test_cursors_read_in_turns_while_other_threads_write_commit_and_roll_back(conn):
    numbers(conn)
    conn.execute("CREATE TABLE log (y)")
    conn.commit()
    read, errors = {}, []

    def reader(name):
        try:
            read[name] = [row[0] for row in READS[name](conn.execute("SELECT x FROM numbers ORDER BY x"))]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def writer(n):
        try:
            for i in range(200):
                conn.execute("INSERT INTO log VALUES (?)", (n * 1000 + i,))
                (conn.commit if i % 3 else conn.rollback)()
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(name,)) for name in READS]
    threads += [threading.Thread(target=writer, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert read == {name: list(range(ROWS)) for name in READS}


def test_one_cursor_read_by_several_threads_hands_out_each_row_once(conn):
    numbers(conn)
    cur = conn.execute("SELECT x FROM numbers")
    taken, errors = [], []

    def take():
        try:
            for row in cur:
                taken.append(row[0])
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and sorted(taken) == list(range(ROWS))


def test_closing_the_connection_while_threads_read_their_cursors(fresh_python):
    # In a fresh interpreter: a statement used after it was finalized would end the program.
    result = fresh_python("""
        import sqlite3, threading
        from korvel_core.store import sqlite as db

        conn = db.connect(":memory:")
        conn.execute("CREATE TABLE numbers (x INTEGER)")
        conn.executemany("INSERT INTO numbers VALUES (?)", ((i,) for i in range(100000)))
        started, outcomes = threading.Barrier(5), []

        def reader():
            cur = conn.execute("SELECT x FROM numbers")
            started.wait()
            try:
                while cur.fetchmany(10):
                    pass
                outcomes.append("read to the end")
            except sqlite3.ProgrammingError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        started.wait()
        conn.close()
        for t in threads:
            t.join()
        print(sorted(set(outcomes)))
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert set(eval(result.stdout)) <= {"read to the end", "Cannot operate on a closed database."}
