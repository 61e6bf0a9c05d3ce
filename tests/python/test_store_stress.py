"""Many threads on one connection and one VectorStore: writers serialised by their own lock,
readers under none (vectors) or READ_LOCK (rows), as the pipelines use the store."""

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
