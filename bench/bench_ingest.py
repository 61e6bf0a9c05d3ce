"""The ingestion run's own cost per case: ingest_agent_trace over a trace of 1,000 messages in 100
cells, with a boundary detector, a case extractor, clustering by model, an embedder and skill
extraction that all answer at once, against the same steps written as a plain Python function
(asyncio.run per operator call, the agent store's lock around db.tx, the same agent store,
mapping and cluster store calls). Each writes to its own database file; rounds alternate between
the two and the figures are medians over the rounds. A second table replaces the agent store,
the cluster store and the vector index by ones that answer at once, leaving the runs' own work:
the order of steps, the bridge to the operators, the scopes and the status record. Times are
the process's CPU time.

    PYTHONPATH=python .venv/bin/python bench/bench_ingest.py [--cells 100] [--rounds 9]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import statistics
import tempfile
import time
import uuid
from types import SimpleNamespace

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from korvel_algo.clustering import Cluster
from korvel_algo.types import AgentCase, MemCell
from korvel_core.agent import ingest
from korvel_core.agent import mapping
from korvel_core.agent import store as agent_store
from korvel_core.store import VectorStore
from korvel_core.store import clusters
from korvel_core.store import sqlite as db
from korvel_core.store.vector_store import EMBED_DIM

MSGS_PER_CELL = 10  # a request, four tool calls with their results, the answer
LLM = object()


def trace(cells: int) -> list[dict]:
    messages = []
    for c in range(cells):
        messages.append({"role": "user", "content": f"Task {c}: find the cheapest flight and book it."})
        for r in range(4):
            call = f"call-{c}-{r}"
            messages.append({"role": "assistant", "content": None, "tool_calls": [
                {"id": call, "type": "function", "function": {"name": f"tool_{r}", "arguments": json.dumps({"n": r})}}]})
            messages.append({"role": "tool", "tool_call_id": call, "content": f"result {r} of task {c}"})
        messages.append({"role": "assistant", "content": f"Booked the flight for task {c}."})
    return messages


# ---- operators that answer at once ----------------------------------------------------------------

class InstantDetector:
    def __init__(self, llm):
        self.llm = llm

    async def adetect(self, items, *, is_final=False):
        cells = [MemCell(items=items[i:i + MSGS_PER_CELL], timestamp=items[i].timestamp)
                 for i in range(0, len(items), MSGS_PER_CELL)]
        return SimpleNamespace(cells=cells, tail=[])


class InstantExtractor:
    def __init__(self, llm, min_tool_call_rounds=3):
        self.llm = llm

    async def aextract_with_reason(self, cell):
        return SimpleNamespace(cases=[AgentCase(timestamp=cell.timestamp, task_intent=cell.items[0].content,
                                                approach="Searched, compared, booked.", key_insight="Compare fees.",
                                                quality_score=0.8)], reason=None, detail={})


async def instant_cluster(new, existing, *, llm):
    return None


VEC = np.ones((1, EMBED_DIM), np.float32) / np.sqrt(EMBED_DIM)


def instant_embed(texts):
    return VEC


def instant_skills(conn, faiss, **kw):
    return {"added": 0, "updated": 0, "reaped": 0, "skill_ids": [], "pre_reason": None, "dropped": []}


# ---- the same run, as plain Python ------------------------------------------------------------------

log = logging.getLogger("bench.ingest")


def py_cluster_case(layer, conn, *, llm, agent_id, entry_id, task_intent, timestamp_ms, vector, app_id, project_id):
    clusters, agent_store = layer.clusters, layer.store
    existing = clusters.list_for_owner(conn, agent_id, "agent_case", app_id=app_id, project_id=project_id)
    new = Cluster(id=clusters.mint_cluster_id(), centroid=vector, count=1, last_ts=int(timestamp_ms),
                  preview=[task_intent], members=[entry_id])
    last = None
    for _ in range(3):
        try:
            chosen = asyncio.run(instant_cluster(new, existing, llm=llm))
            break
        except ValueError as e:
            last = e
    else:
        raise last
    cluster, merged = (new, False) if chosen is None else (chosen, True)
    with agent_store.WRITE_LOCK:
        clusters.upsert_with_members(conn, cluster, owner_id=agent_id, owner_type="agent", kind="agent_case",
                                     member_type="case", app_id=app_id, project_id=project_id)
    return cluster.id, merged


def py_ingest(conn, faiss, messages, *, agent_id, session_id, llm, is_final=True, app_id="default",
              project_id="default", base_ts_ms=None):
    layer = LAYER
    agent_store, clusters, db, mapping = layer.store, layer.clusters, layer.db, layer.mapping
    agent_store.ensure_schema(conn)
    clusters.ensure_schema(conn)
    mapped = mapping.map_messages(messages, agent_id=agent_id, base_ts_ms=base_ts_ms)
    items = [m.item for m in mapped]
    message_ids = [m.message_id for m in mapped]
    res = {"status": "skipped", "messages": len(items), "cells": 0, "tail": 0, "cases": 0, "clusters_merged": 0,
           "clusters_new": 0, "skills_added": 0, "skills_updated": 0, "skills_reaped": 0, "skipped": [], "failed": [],
           "memcell_ids": [], "case_entry_ids": [], "skill_ids": []}
    if not items:
        return res
    result = asyncio.run(InstantDetector(llm=llm).adetect(list(items), is_final=False))
    cells, tail = list(result.cells), list(result.tail)
    cells = [c for c in cells if c.items]
    assert sum(len(c.items) for c in cells) + len(tail) == len(items), "boundary invariant violated"
    res["tail"] = len(tail)
    res["status"], res["cells"] = "extracted", len(cells)
    extractor = InstantExtractor(llm=llm, min_tool_call_rounds=3)
    offset = 0
    for cell_idx, cell in enumerate(cells):
        mids = message_ids[offset:offset + len(cell.items)]
        offset += len(cell.items)
        memcell_id = "mc_" + uuid.uuid4().hex[:12]
        with agent_store.WRITE_LOCK:
            with db.tx(conn):
                agent_store.insert_memcell(conn, memcell_id=memcell_id, session_id=session_id, raw_type="AgentTrajectory",
                                           sender_ids=mapping.unique_sender_ids(cell), message_ids=mids,
                                           payload_json=cell.model_dump_json(), timestamp_ms=int(cell.timestamp),
                                           app_id=app_id, project_id=project_id)
        res["memcell_ids"].append(memcell_id)
        agent_ids = mapping.collect_agent_ids(cell)
        if not agent_ids:
            res["skipped"].append({"memcell_id": memcell_id, "stage": "case", "reason": "no_assistant_sender"})
            continue
        try:
            out = asyncio.run(extractor.aextract_with_reason(cell))
            cases, reason, detail = list(out.cases), (str(out.reason) if out.reason else None), dict(out.detail)
        except Exception as e:  # noqa: BLE001 - the pipeline's rule
            res["failed"].append({"memcell_id": memcell_id, "stage": "case", "error": f"{type(e).__name__}: {str(e)[:160]}"})
            log.warning("agent_case_failed memcell=%s cell=%d: %s", memcell_id, cell_idx, e)
            continue
        if not cases:
            res["skipped"].append({"memcell_id": memcell_id, "stage": "case", "reason": reason, "detail": detail})
            continue
        case = cases[0]
        matrix = instant_embed([case.task_intent])
        vector = np.asarray(matrix[0], dtype=np.float32) if len(matrix) else np.zeros(0, np.float32)
        for owner in agent_ids:
            with agent_store.WRITE_LOCK:
                with db.tx(conn):
                    row_id, entry_id = agent_store.insert_case(
                        conn, owner_id=owner, session_id=session_id, timestamp_ms=int(case.timestamp), parent_id=memcell_id,
                        quality_score=float(case.quality_score), task_intent=case.task_intent, approach=case.approach,
                        key_insight=case.key_insight or None, app_id=app_id, project_id=project_id)
                    if vector.size:
                        eid = agent_store.EMBED_PREFIX_AGENT_CASE + row_id
                        faiss.add_embedded([eid], matrix)
                        agent_store.set_case_embedding(conn, row_id, eid)
            res["cases"] += 1
            res["case_entry_ids"].append(entry_id)
            if float(case.quality_score) < 0.2:
                res["skipped"].append({"entry_id": entry_id, "stage": "cluster", "reason": "low_quality"})
                continue
            if not vector.size:
                res["skipped"].append({"entry_id": entry_id, "stage": "cluster", "reason": "embedding_unavailable"})
                continue
            try:
                cluster_id, merged = py_cluster_case(layer, conn, llm=llm, agent_id=owner, entry_id=entry_id,
                                                     task_intent=case.task_intent, timestamp_ms=int(case.timestamp),
                                                     vector=vector, app_id=app_id, project_id=project_id)
            except Exception as e:  # noqa: BLE001
                res["failed"].append({"entry_id": entry_id, "stage": "cluster", "error": f"{type(e).__name__}: {str(e)[:160]}"})
                log.warning("skill_clustering_failed entry=%s: %s", entry_id, e)
                continue
            res["clusters_merged" if merged else "clusters_new"] += 1
            target = AgentCase(id=entry_id, timestamp=int(case.timestamp), task_intent=case.task_intent,
                               approach=case.approach, quality_score=float(case.quality_score),
                               key_insight=case.key_insight or "")
            try:
                summary = instant_skills(conn, faiss, llm=llm, agent_id=owner, cluster_id=cluster_id, target=target,
                                         case_vector=vector, app_id=app_id, project_id=project_id, skip_maturity=None)
            except Exception as e:  # noqa: BLE001
                res["failed"].append({"entry_id": entry_id, "stage": "skill", "error": f"{type(e).__name__}: {str(e)[:160]}"})
                log.warning("skill_extraction_failed entry=%s: %s", entry_id, e)
                continue
            res["skills_added"] += summary["added"]
            res["skills_updated"] += summary["updated"]
            res["skills_reaped"] += summary["reaped"]
            res["skill_ids"].extend(summary["skill_ids"])
            if summary["pre_reason"] or summary["dropped"]:
                res["skipped"].append({"entry_id": entry_id, "stage": "skill", "reason": summary["pre_reason"],
                                       "dropped": summary["dropped"]})
    return res


# ---- a store that answers at once, to see the runs' own work alone ----------------------------------

class _NoScope:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


_NO_SCOPE = _NoScope()


def instant_layer():
    rows = iter(range(1, 10**9))
    store = SimpleNamespace(
        WRITE_LOCK=_NO_SCOPE, EMBED_PREFIX_AGENT_CASE=agent_store.EMBED_PREFIX_AGENT_CASE,
        ensure_schema=lambda conn: None, insert_memcell=lambda conn, **kw: None,
        insert_case=lambda conn, **kw: (next(rows), "case"), set_case_embedding=lambda conn, row_id, eid: None)
    cluster_store = SimpleNamespace(
        ensure_schema=lambda conn: None, list_for_owner=lambda conn, owner, kind, **kw: [],
        mint_cluster_id=clusters.mint_cluster_id, upsert_with_members=lambda conn, cluster, **kw: None)
    return SimpleNamespace(store=store, clusters=cluster_store, db=SimpleNamespace(tx=lambda conn: _NO_SCOPE),
                           mapping=mapping)


class NoIndex:
    def add_embedded(self, ids, vecs):
        pass

    def remove(self, ids):
        pass


REAL_LAYER = SimpleNamespace(store=agent_store, clusters=clusters, db=db, mapping=mapping)
LAYER = REAL_LAYER


def use_layer(layer):
    global LAYER
    LAYER = layer
    ingest.store, ingest.clusters, ingest.db, ingest.mapping = layer.store, layer.clusters, layer.db, layer.mapping


# ---- measurement ------------------------------------------------------------------------------------

def per_case_us(fn, conn, faiss, messages, cells, session_id):
    # CPU time of this process rather than wall time: on a shared machine, the time the run spends
    # waiting for a core is not its own cost. Nothing in the run blocks.
    start = time.process_time()
    # An agent of its own per run: each run's clusters are listed, not those of earlier rounds.
    result = fn(conn, faiss, messages, agent_id=session_id, session_id=session_id, llm=LLM, base_ts_ms=1718000000000)
    elapsed = time.process_time() - start
    assert (result["cells"], result["cases"], result["failed"]) == (cells, cells, []), result
    return elapsed / cells * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()

    ingest.AgentBoundaryDetector, ingest.AgentCaseExtractor = InstantDetector, InstantExtractor
    ingest.cluster_by_llm = instant_cluster
    ingest.korvel_llm.embed = instant_embed
    ingest.skills.run_skill_extraction = instant_skills
    messages = trace(args.cells)
    runs = {"ingest_agent_trace (C++)": ingest.ingest_agent_trace, "plain Python function": py_ingest}
    scenarios = [("the agent store, mapping and cluster store", REAL_LAYER),
                 ("a store and index that answer at once: the runs' own work", instant_layer())]
    samples = {(title, name): [] for title, _ in scenarios for name in runs}
    with tempfile.TemporaryDirectory() as tmp:
        conns = {name: db.connect(os.path.join(tmp, f"{i}.db")) for i, name in enumerate(runs)}
        indexes = {name: VectorStore() for name in runs}
        for r in range(-1, args.rounds):  # round -1 warms up and is not counted
            order = list(runs.items()) if r % 2 == 0 else list(reversed(runs.items()))
            for title, layer in scenarios:
                use_layer(layer)
                for name, fn in order:
                    faiss = indexes[name] if layer is REAL_LAYER else NoIndex()
                    us = per_case_us(fn, conns[name], faiss, messages, args.cells, f"{name[:2]}-{title[:2]}-r{r}")
                    if r >= 0:
                        samples[(title, name)].append(us)
        use_layer(REAL_LAYER)
        for c in conns.values():
            c.close()

    print(f"agent-trace ingestion, {len(messages)} messages in {args.cells} cells, one case each, "
          f"operators, embed and skills answering at once (median of {args.rounds} rounds)")
    for title, _ in scenarios:
        cpp_runs, py_runs = (samples[(title, name)] for name in runs)
        cpp, py = statistics.median(cpp_runs), statistics.median(py_runs)
        # The two runs of a round ran side by side, so their ratio shrugs off a busy machine best.
        paired = statistics.median(c / p for c, p in zip(cpp_runs, py_runs))
        print(f"  with {title}")
        print(f"    {'ingest_agent_trace (C++)':28s} {cpp:9.1f} us per case")
        print(f"    {'plain Python function':28s} {py:9.1f} us per case   (C++ / Python = {cpp / py:.2f}, "
              f"median of the rounds' ratios {paired:.2f})")


if __name__ == "__main__":
    main()
