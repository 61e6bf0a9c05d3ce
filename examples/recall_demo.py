"""Recall over the stored episodes, a part of the memory tour (examples/memory_demo.py, which
scripts/example runs): keyword and vector recall, merged by id, then reranked. Run on its own, it
first stores the bundled sessions in a memory database in memory."""

from __future__ import annotations

import asyncio

from korvel_core.search.recall import (build_rerank_fn, dense_recall, embed_query, merge_by_id_max,
                                       sparse_recall)
from korvel_core.store import sqlite as db


def recall_episodes(conn, faiss, question: str, limit: int = 5) -> None:
    """Prints the keyword, vector, merged and reranked candidates of `question` among the episodes."""
    keyword = sparse_recall(conn, table="episodes", columns=["title", "content"], query=question, limit=limit)
    vector = dense_recall(conn, faiss, table="episodes", prefix=db.EMBED_PREFIX_EPISODE,
                          qvec=embed_query(question), limit=limit)
    merged = merge_by_id_max(keyword, vector)
    # The rerank function reads each candidate's content; the cross-encoder scores it against the question.
    reranked = asyncio.run(build_rerank_fn(text_field="content")(question, merged))
    print(f"\nrecall for: {question}")
    for label, cands in (("keyword", keyword), ("vector", vector), ("merged", merged), ("reranked", reranked)):
        print(f"{label} candidates (episode id, score, source):")
        for c in cands:
            print(f"  {c.id:>3}  {c.score:7.3f}  {c.source:<8} {c.metadata['title']}")


if __name__ == "__main__":
    from memory_demo import QUESTION, memory_of_the_sessions

    recall_episodes(*memory_of_the_sessions(), QUESTION)
