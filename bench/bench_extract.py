"""The extraction run's own cost per cell: run_korvel_extractors with a boundary detector, an
episode extractor and an embedder that all return at once, against a plain Python loop doing
the same work (memory cell with the caption pattern, speakers, focus, one detection pass and one
extraction per cell through asyncio.run, two stores per cell under a threading.Lock in db.tx,
the vector add and the id update). Both write to their own database file of the same store
module; rounds alternate between the two and the figures are medians over the rounds. A second
table times to_memcell alone per turn against the same conversion written in Python.

    PYTHONPATH=python .venv/bin/python bench/bench_extract.py [--cells 50] [--rounds 7]
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import hashlib
import os
import re
import statistics
import tempfile
import threading
import time
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from korvel_algo.types import ChatMessage, MemCell
from korvel_core.conversation import extract as ex
from korvel_core.store import VectorStore
from korvel_core.store import sqlite as db

MSGS_PER_CELL = 4
SPEAKERS = ("Alice", "Bob")


def turns_for(cells: int, speakers: bool = True) -> list[dict]:
    """Turns with a speaker prefix and a caption; without speakers the run has no focus and stores nothing."""
    return [{"speaker": SPEAKERS[i % 2] if speakers else None,
             "content": f"{SPEAKERS[i % 2]}: message {i} about the trip [Shared image: a map of day {i}] and more words"}
            for i in range(cells * MSGS_PER_CELL)]


async def instant_detect(items, *, llm, is_final, hard_token_limit, hard_msg_limit):
    cells = [MemCell(items=items[i:i + MSGS_PER_CELL], timestamp=items[i].timestamp)
             for i in range(0, len(items), MSGS_PER_CELL)]
    return SimpleNamespace(cells=cells, tail=[])


EPISODE = SimpleNamespace(episode="Alice and Bob planned the trip to Lisbon and booked the hotel.", subject="Trip")


class InstantExtractor:
    def __init__(self, llm):
        self.llm = llm

    async def aextract(self, cell, sender_id=None, custom_instructions=None):
        return EPISODE


VEC = None


def instant_embed(texts):
    return VEC


# ---- the same run, as plain Python -------------------------------------------------------------

_CAPTION = re.compile(r"\[Shared image:[^\]]*\]\s*")
_NON_EN = re.compile(r"\b(el|la|los|las|con|que|para|sobre|una|und|der|die|das|avec|pour|dans)\b")
_LOCK = threading.Lock()


def py_epoch_ms(session_date):
    if not session_date:
        return 0
    raw = str(session_date).replace("T", " ").strip()[:19]
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"):
        try:
            return int(dt.datetime.strptime(raw, fmt).replace(tzinfo=dt.timezone.utc).timestamp() * 1000)
        except ValueError:
            continue
    return 0


def py_to_memcell(turns, session_date, session_ref="s"):
    base = py_epoch_ms(session_date)
    stem = session_ref.rsplit("-", 1)[0]
    items = []
    for i, t in enumerate(turns):
        text = t.get("content") or t.get("text") or ""
        if not text:
            continue
        who = str(t.get("speaker") or t.get("role") or "user")
        if text.startswith(who + ": "):
            text = text[len(who) + 2:]
        text = _CAPTION.sub("", text).strip()
        if not text:
            continue
        items.append(ChatMessage(id=f"{session_ref}-{i}", role="user", content=text, sender_id=f"{who.lower()}_{stem}",
                                 sender_name=who, timestamp=base + i * 30000))
    return MemCell(items=items, timestamp=base)


def py_store(conn, faiss, ep, who, cell_idx, session_id, session_date):
    body = str(getattr(ep, "episode", "") or "")
    if not body:
        return False
    with _LOCK:
        with db.tx(conn):
            subject = getattr(ep, "subject", "")
            episode_id = db.upsert_episode(
                conn, title=str(subject) if subject else body[:60], content=body, subject=who, speaker=who,
                cell_idx=cell_idx, session_id=session_id, session_date=session_date,
                created_at=dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                content_hash=hashlib.sha256(body.encode()).hexdigest()[:32])
    if episode_id is None:
        return False
    eid = db.EMBED_PREFIX_EPISODE + episode_id
    vec = instant_embed([body])
    with _LOCK:
        faiss.add_embedded([eid], vec)
        with db.tx(conn):
            db.set_episode_embedding(conn, episode_id, eid)
    return True


def py_run(conn, faiss, session_id, session_date, turns, llm):
    cell = py_to_memcell(turns, session_date, session_ref=session_id)
    if not cell.items:
        return {}
    speakers = []
    for t in turns:
        who = t.get("speaker") or t.get("role")
        if who and str(who) not in speakers:
            speakers.append(str(who))
    counts = {"episodes": 0, "cells": 0}
    result = asyncio.run(instant_detect(list(cell.items), llm=llm, is_final=False, hard_token_limit=65536,
                                        hard_msg_limit=500))
    cells = [c for c in result.cells if getattr(c, "items", None)]
    counts["cells"] = len(cells)
    for idx, memcell in enumerate(cells):
        ep = asyncio.run(InstantExtractor(llm=llm).aextract(memcell, sender_id=None))
        text = str(getattr(ep, "episode", "") or "")
        if text and len(_NON_EN.findall(text.lower())) >= 5:
            pass  # never taken here: the episode is English
        for who in speakers:
            if py_store(conn, faiss, ep, who, idx, session_id, session_date):
                counts["episodes"] += 1
    return counts


# ---- measurement --------------------------------------------------------------------------------

def per_cell_us(fn, conn, faiss, turns, cells, session_id, episodes):
    start = time.perf_counter()
    counts = fn(conn, faiss, session_id, "2024-05-01", turns, llm=object())
    elapsed = time.perf_counter() - start
    assert counts == {"episodes": episodes, "cells": cells}, counts
    return elapsed / cells * 1e6


def main():
    global VEC
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    ex.detect_boundaries, ex.EpisodeExtractor, ex.embed = instant_detect, InstantExtractor, instant_embed
    scenarios = [("2 focus speakers: 2 stores per cell", turns_for(args.cells), 2 * args.cells),
                 ("no focus speaker: nothing stored", turns_for(args.cells, speakers=False), 0)]
    runs = {"run_korvel_extractors (C++)": ex.run_korvel_extractors, "plain Python loop": py_run}
    with tempfile.TemporaryDirectory() as tmp:
        conns = {name: db.connect(os.path.join(tmp, f"{i}.db")) for i, name in enumerate(runs)}
        indexes = {name: VectorStore() for name in runs}
        VEC = np.ones((1, next(iter(indexes.values())).index.d), np.float32)
        samples = {(title, name): [] for title, _, _ in scenarios for name in runs}
        for r in range(-1, args.rounds):  # round -1 warms up and is not counted
            order = list(runs.items()) if r % 2 == 0 else list(reversed(runs.items()))
            for title, turns, episodes in scenarios:
                for name, fn in order:
                    us = per_cell_us(fn, conns[name], indexes[name], turns, args.cells, f"r{r}-{title[:1]}", episodes)
                    if r >= 0:
                        samples[(title, name)].append(us)

        cell_turns = turns_for(1)
        conv = {"cpp": lambda: ex.to_memcell(cell_turns * 25, "2024-05-01", "bench-1"),
                "py": lambda: py_to_memcell(cell_turns * 25, "2024-05-01", "bench-1")}
        conv_samples = {name: [] for name in conv}
        for _ in range(args.rounds):
            for name, fn in conv.items():
                start = time.perf_counter()
                for _ in range(200):
                    fn()
                conv_samples[name].append((time.perf_counter() - start) / (200 * 100) * 1e6)
        for c in conns.values():
            c.close()

    print(f"extraction run, {args.cells} cells of {MSGS_PER_CELL} messages, instant operators and embed "
          f"(median of {args.rounds} rounds)")
    for title, _, _ in scenarios:
        cpp, py = (statistics.median(samples[(title, name)]) for name in runs)
        print(f"  {title}")
        print(f"    {'run_korvel_extractors (C++)':32s} {cpp:9.1f} us per cell")
        print(f"    {'plain Python loop':32s} {py:9.1f} us per cell   (C++ / Python = {cpp / py:.2f})")
    cpp, py = statistics.median(conv_samples["cpp"]), statistics.median(conv_samples["py"])
    print("to_memcell alone, 100 turns with prefix and caption")
    print(f"  {'to_memcell (C++)':34s} {cpp:9.2f} us per turn")
    print(f"  {'plain Python':34s} {py:9.2f} us per turn   (C++ / Python = {cpp / py:.2f})")


if __name__ == "__main__":
    main()
