"""End-to-end tour of the memory on the local stand-ins.

Imports the bundled chat archive and markdown transcript, stores their turns and sessions in a
memory database in a temporary folder, extracts episodes from every session (with the default
text client: the offline responder unless a model endpoint is configured), embeds them into the
vector index, saves the index, reopens both, and prints the stored episodes with full-text and
vector search results for a sample question, and recall's keyword, vector and reranked candidates.
"""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path

from agent_demo import ingest_agent_demo
from enrich_demo import enrich_image_turn
from iterative_demo import answer_question
from korvel_core.conversation.extract import run_korvel_extractors
from korvel_core.llm import embed
from korvel_core.sources.text_transcript import parse_text_transcript
from korvel_core.sources.tree_archive import parse_tree_archive
from korvel_core.store import VectorStore
from korvel_core.store import sqlite as db
from recall_demo import recall_episodes

DATA = Path(__file__).parent / "data"
QUESTION = "When is the trip to Lisbon with my sister?"


def import_sessions() -> list[dict]:
    sessions = parse_tree_archive((DATA / "chat_archive.json").read_text(encoding="utf-8"))
    sessions += parse_text_transcript((DATA / "piano_notes.md").read_text(encoding="utf-8"), "piano")
    return sessions


def store_sessions(conn, faiss, sessions) -> None:
    for session in sessions:
        sid, day, turns = session["session_id"], session["session_date"], session["turns"]
        with db.tx(conn):
            for idx, turn in enumerate(turns):
                db.insert_turn(conn, sid, day, idx, turn["role"], turn["content"])
            db.upsert_session(conn, sid, day, "\n".join(f"{t['role']}: {t['content']}" for t in turns))
        counts = run_korvel_extractors(conn, faiss, sid, day, turns)
        print(f"  {sid:<16} {day}  {len(turns)} turns -> {counts}")


def memory_of_the_sessions():
    """A memory database in memory and an index without a file, holding the bundled sessions and
    their episodes: what a part of the tour run on its own starts from."""
    conn, faiss = db.connect(":memory:"), VectorStore()
    sessions = import_sessions()
    print(f"stored {len(sessions)} sessions from {DATA} in a memory database in memory")
    store_sessions(conn, faiss, sessions)
    return conn, faiss


def show(conn, faiss, question: str) -> None:
    print("\nstored episodes (id, owner, title):")
    for row in reversed(db.recent_episodes(conn, -1)):
        print(f"  {row['id']:>3}  {row['speaker']:<10} {row['title']}")
    print(f"\nquestion: {question}")
    print("full-text hits (episode id, score):")
    for eid, score in db.fts_search_episodes(conn, question, 5):
        row = db.get_episodes(conn, [eid])[0]
        print(f"  {eid:>3}  {score:7.3f}  {row['speaker']:<10} {row['title']}")
    print("vector hits (episode id, similarity):")
    hits = faiss.search_vec(embed([question]), 5, prefix=db.EMBED_PREFIX_EPISODE)
    rows = db.get_episodes(conn, [vid - db.EMBED_PREFIX_EPISODE for vid, _ in hits])
    for (vid, sim), row in zip(hits, rows):
        print(f"  {vid - db.EMBED_PREFIX_EPISODE:>3}  {sim:7.3f}  {row['speaker']:<10} {row['title']}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", help="keep the memory in this folder instead of a temporary one")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(args.dir or tmp)
        db_path, index_path = folder / "mem.db", folder / "vectors.faiss"
        sessions = import_sessions()
        print(f"imported {len(sessions)} sessions from {DATA}")
        conn = db.connect(str(db_path))
        faiss = VectorStore(str(index_path))
        store_sessions(conn, faiss, sessions)
        ingest_agent_demo(conn, faiss)
        faiss.save()
        conn.close()

        conn = db.connect(str(db_path))
        faiss = VectorStore(str(index_path))
        turns = conn.execute("SELECT count(*) FROM turns").fetchone()[0]
        print(f"\nreopened {db_path.name} and {index_path.name}: {turns} turns, "
              f"{faiss.index.ntotal} vectors")
        show(conn, faiss, QUESTION)
        answer_question(conn, faiss, QUESTION)
        recall_episodes(conn, faiss, QUESTION)
        conn.close()
        enrich_image_turn()


if __name__ == "__main__":
    main()
