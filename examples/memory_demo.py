"""End-to-end tour of the memory store on the local stand-ins.

Opens a memory database in a temporary folder, writes the bundled sample's sessions, turns and
episodes, embeds the episodes with the local embedder into the vector index, saves the index,
reopens both, and prints full-text and vector search results for the sample question.
"""

from __future__ import annotations

import hashlib
import json
import tempfile
from datetime import datetime, timezone
from pathlib import Path

from korvel_core.llm import embed
from korvel_core.store import VectorStore
from korvel_core.store import sqlite as db

SAMPLE = Path(__file__).parent / "data" / "sample_memory.json"


def store_sample(conn, faiss, sample) -> None:
    now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    for session in sample["sessions"]:
        sid, day = session["session_id"], session["session_date"]
        with db.tx(conn):
            for idx, turn in enumerate(session["turns"]):
                db.insert_turn(conn, sid, day, idx, turn["role"], turn["content"])
            full_text = "\n".join(f"{t['role']}: {t['content']}" for t in session["turns"])
            db.upsert_session(conn, sid, day, full_text)
        for cell_idx, ep in enumerate(session["episodes"]):
            with db.tx(conn):
                eid = db.upsert_episode(
                    conn, title=ep["title"], content=ep["content"], subject=ep["subject"],
                    session_id=sid, session_date=day, created_at=now, cell_idx=cell_idx,
                    content_hash=hashlib.sha256(ep["content"].encode()).hexdigest())
            if eid is None:
                continue  # already stored
            vector_id = db.EMBED_PREFIX_EPISODE + eid
            faiss.add([vector_id], [ep["content"]])
            with db.tx(conn):
                db.set_episode_embedding(conn, eid, vector_id)


def show(conn, faiss, question: str) -> None:
    print(f"question: {question}\n")
    print("full-text hits (episode id, score):")
    for eid, score in db.fts_search_episodes(conn, question, 5):
        row = db.get_episodes(conn, [eid])[0]
        print(f"  {eid:>3}  {score:7.3f}  {row['title']}")
    print("\nvector hits (episode id, similarity):")
    qvec = embed([question])
    hits = faiss.search_vec(qvec, 3, prefix=db.EMBED_PREFIX_EPISODE)
    rows = db.get_episodes(conn, [vid - db.EMBED_PREFIX_EPISODE for vid, _ in hits])
    for (vid, sim), row in zip(hits, rows):
        print(f"  {vid - db.EMBED_PREFIX_EPISODE:>3}  {sim:7.3f}  {row['title']}")


def main() -> None:
    sample = json.loads(SAMPLE.read_text(encoding="utf-8"))
    with tempfile.TemporaryDirectory() as tmp:
        db_path = Path(tmp) / "memory" / "mem.db"
        index_path = Path(tmp) / "memory" / "vectors.faiss"
        conn = db.connect(str(db_path))
        faiss = VectorStore(str(index_path))
        store_sample(conn, faiss, sample)
        faiss.save()
        conn.close()

        conn = db.connect(str(db_path))
        faiss = VectorStore(str(index_path))
        sessions = conn.execute("SELECT count(*) FROM sessions").fetchone()[0]
        turns = conn.execute("SELECT count(*) FROM turns").fetchone()[0]
        print(f"reopened: {sessions} sessions, {turns} turns, "
              f"{len(db.recent_episodes(conn, -1))} episodes, {faiss.index.ntotal} vectors\n")
        show(conn, faiss, sample["question"])
        conn.close()


if __name__ == "__main__":
    main()
