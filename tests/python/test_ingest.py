"""korvel_core.agent.ingest as the host calls it: settings, detection and extraction with their
retries, cell splitting, case clustering, and the ingestion run with its status record, its
writes under the agent store's lock and its caught failures."""

from __future__ import annotations

import asyncio
import json
import logging
import re
import sqlite3
import threading
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pytest

from host_proxies import SwallowingScope
from korvel_algo.clustering import Cluster
from korvel_algo.types import AgentCase, ConversationItem, MemCell
from korvel_core.agent import ingest
from korvel_core.agent import mapping as agent_mapping
from korvel_core.agent import skills as agent_skills
from korvel_core.agent import store as agent_store
from korvel_core.llm import embed as real_embed
from korvel_core.store import VectorStore
from korvel_core.store import clusters as cluster_store
from korvel_core.store import sqlite as db
from korvel_core.store.vector_store import EMBED_DIM
from other_connection import committed
from number_texts import host_int, spaced, text_id

LLM = object()  # a client the fakes only pass along
LOGGER = "korvel_core.agent.ingest"

RESULT_KEYS = ["status", "messages", "cells", "tail", "cases", "clusters_merged", "clusters_new", "skills_added",
               "skills_updated", "skills_reaped", "skipped", "failed", "memcell_ids", "case_entry_ids", "skill_ids"]


# ---- traces -----------------------------------------------------------------------------------

def task(request, rounds=3, agents=(None,), answer="Done."):
    """One task of an OpenAI-style trace: the request, `rounds` tool-calling turns with their
    results, and the answer; assistant turns speak in turn for the names in `agents` (None: the
    trace's agent)."""
    messages = [{"role": "user", "content": request}]
    for r in range(rounds):
        call_id = f"call-{abs(hash((request, r))) % 10**8}"
        turn = {"role": "assistant", "content": None,
                "tool_calls": [{"id": call_id, "type": "function",
                                "function": {"name": f"tool_{r}", "arguments": json.dumps({"step": r})}}]}
        name = agents[r % len(agents)]
        if name:
            turn["name"] = name
        messages += [turn, {"role": "tool", "tool_call_id": call_id, "content": f"result {r}"}]
    closing = {"role": "assistant", "content": answer}
    if agents[rounds % len(agents)]:
        closing["name"] = agents[rounds % len(agents)]
    return messages + [closing]


TWO_TASKS = [{"role": "system", "content": "You are an agent."}] + task("Find a flight to Berlin.") + task(
    "Book a hotel near the station.")


# ---- fakes ------------------------------------------------------------------------------------

def outcome(step, *args):
    """A scripted step: an exception (class or instance) is raised, a callable is called, else returned."""
    if isinstance(step, type) and issubclass(step, BaseException) or isinstance(step, BaseException):
        raise step
    return step(*args) if callable(step) else step


def by_task(items, is_final):
    """Cells that begin at each user item; the last one is the tail unless the trace is final."""
    starts = [i for i, item in enumerate(items) if item.role == "user" and i > 0]
    bounds = [0, *starts, len(items)]
    runs = [items[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]
    closed, tail = (runs, []) if is_final or not runs else (runs[:-1], runs[-1])
    return SimpleNamespace(cells=[MemCell(items=list(r), timestamp=r[0].timestamp) for r in closed], tail=list(tail))


def a_case(cell, quality=0.9, key_insight="Check the bag fee."):
    request = next((i.content for i in cell.items if i.role == "user"), "a task")
    return AgentCase(timestamp=cell.timestamp, task_intent=request, approach="Used the tools in turn.",
                     key_insight=key_insight, quality_score=quality)


def found(case):
    return SimpleNamespace(cases=[case], reason=None, detail={})


def summary(**fields):
    out = {"added": 1, "updated": 0, "reaped": 0, "skill_ids": [], "pre_reason": None, "dropped": []}
    out.update(fields)
    return out


class Ops:
    """Fake operators, embedder and skill extraction installed on the module; they record every
    call and whether the agent store's write lock was held during it."""

    def __init__(self):
        self.detect_script, self.detect_calls, self.detectors = [], [], []
        self.extract_script, self.extract_calls, self.extractors = [], [], []
        self.cluster_script, self.cluster_calls = [], []
        self.skill_script, self.skill_calls = [], []
        self.embed_script, self.embed_calls = [], []
        self.clients, self.locked_calls = [], []
        ops = self

        def note(name):
            lock = agent_store.WRITE_LOCK
            held = lock.owner == threading.get_ident() if hasattr(lock, "owner") else lock.locked()
            if held:
                ops.locked_calls.append(name)

        class AgentBoundaryDetector:
            def __init__(self, **kw):
                ops.detectors.append(kw)

            async def adetect(self, items, **kw):
                note("adetect")
                ops.detect_calls.append((items, kw))
                step = ops.detect_script.pop(0) if ops.detect_script else by_task
                return outcome(step, items, kw["is_final"])

        class AgentCaseExtractor:
            def __init__(self, **kw):
                ops.extractors.append(kw)

            async def aextract_with_reason(self, cell):
                note("aextract_with_reason")
                ops.extract_calls.append(cell)
                step = ops.extract_script.pop(0) if ops.extract_script else (lambda c: found(a_case(c)))
                return outcome(step, cell)

        async def cluster_by_llm(new, existing, **kw):
            note("cluster_by_llm")
            ops.cluster_calls.append((new, list(existing), kw))
            return outcome(ops.cluster_script.pop(0), new, existing) if ops.cluster_script else None

        def embed(texts):
            note("embed")
            ops.embed_calls.append(list(texts))
            return outcome(ops.embed_script.pop(0), texts) if ops.embed_script else real_embed(texts)

        def run_skill_extraction(conn, faiss, **kw):
            note("run_skill_extraction")
            ops.skill_calls.append(kw)
            return outcome(ops.skill_script.pop(0), kw) if ops.skill_script else summary(
                skill_ids=["sk-" + kw["target"].id])

        def get_llm_client(*args, **kw):
            ops.clients.append((args, kw))
            return LLM

        self.AgentBoundaryDetector, self.AgentCaseExtractor = AgentBoundaryDetector, AgentCaseExtractor
        self.cluster_by_llm, self.embed = cluster_by_llm, embed
        self.run_skill_extraction, self.get_llm_client = run_skill_extraction, get_llm_client


@pytest.fixture
def ops(monkeypatch):
    fake = Ops()
    for name in ("AgentBoundaryDetector", "AgentCaseExtractor", "cluster_by_llm", "get_llm_client"):
        monkeypatch.setattr(ingest, name, getattr(fake, name))
    monkeypatch.setattr(ingest.korvel_llm, "embed", fake.embed)
    monkeypatch.setattr(ingest.skills, "run_skill_extraction", fake.run_skill_extraction)
    return fake


@pytest.fixture
def faiss():
    return VectorStore()


def run(conn, faiss, messages=TWO_TASKS, **kw):
    kw.setdefault("agent_id", "agent-1")
    kw.setdefault("session_id", "sess-1")
    kw.setdefault("base_ts_ms", 1718000000000)
    return ingest.ingest_agent_trace(conn, faiss, messages, **kw)


def table(conn, name):
    return [dict(zip(r.keys(), r)) for r in conn.execute(f"SELECT * FROM {name} ORDER BY rowid")]


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---- module layout and settings ---------------------------------------------------------------

def test_module_names_and_constants():
    assert ingest.__all__ == ["ingest_agent_trace", "default_model", "resolve_llm", "RAW_TYPE"]
    assert ingest.RAW_TYPE == "AgentTrajectory"
    assert (ingest._BOUNDARY_ATTEMPTS, ingest._CASE_ATTEMPTS, ingest._CLUSTER_ATTEMPTS) == (3, 3, 3)
    assert ingest._SKIP_QUALITY_THRESHOLD == 0.2 and type(ingest._SKIP_QUALITY_THRESHOLD) is float
    assert ingest.log is logging.getLogger(LOGGER)
    assert ingest.db is db and ingest.clusters is cluster_store and ingest.VectorStore is VectorStore
    assert ingest.mapping is agent_mapping and ingest.store is agent_store and ingest.skills is agent_skills
    assert (ingest.AgentCase, ingest.ConversationItem, ingest.MemCell, ingest.Cluster) == (
        AgentCase, ConversationItem, MemCell, Cluster)
    from korvel_algo import agent_memory, clustering
    from korvel_core.llm import korvel_client
    assert ingest.AgentBoundaryDetector is agent_memory.AgentBoundaryDetector
    assert ingest.AgentCaseExtractor is agent_memory.AgentCaseExtractor
    assert ingest.cluster_by_llm is clustering.cluster_by_llm
    assert ingest.get_llm_client is korvel_client.get_llm_client


@pytest.mark.parametrize("setting, model", [(None, "gpt-4o-mini"), ("", "gpt-4o-mini"), (" my-model ", " my-model "),
                                            ("GPT-X", "GPT-X"), ("m\udcff", "m\udcff")])
def test_default_model(monkeypatch, setting, model):
    if setting is None:
        monkeypatch.delenv("KORVEL_AGENT_MODEL", raising=False)
    else:
        monkeypatch.setitem(__import__("os").environ, "KORVEL_AGENT_MODEL", setting)
    assert ingest.default_model() == model


@pytest.mark.parametrize("llm, model, asked", [
    (LLM, "other-model", None), (LLM, None, None), (None, None, "env-model"), (None, "", "env-model"),
    (None, "m-1", "m-1"),
])
def test_resolve_llm(ops, monkeypatch, llm, model, asked):
    monkeypatch.setenv("KORVEL_AGENT_MODEL", "env-model")
    assert ingest.resolve_llm(llm, model) is LLM
    assert ops.clients == ([] if asked is None else [((asked,), {})])


def test_resolve_llm_passes_the_factorys_error(monkeypatch):
    def refuse(model):
        raise RuntimeError("native korvel client needs an API key")
    monkeypatch.setattr(ingest, "get_llm_client", refuse)
    with pytest.raises(RuntimeError, match="API key"):
        ingest.resolve_llm(None, model="m")


@pytest.mark.parametrize("override, setting, rounds", [
    (5, "9", 5), (0, "9", 0), (2.9, None, 2), (-1.5, None, -1), ("7", None, 7), (True, None, 1),
    (None, None, 3), (None, "", 3), (None, " 4 ", 4), (None, "-1", -1), (None, "2.5", 3), (None, "many", 3),
    (None, "0x10", 3), (None, "1_000", 1000), (None, "99999999999999999999999", 99999999999999999999999),
])
def test_min_tool_call_rounds(monkeypatch, override, setting, rounds):
    if setting is None:
        monkeypatch.delenv("KORVEL_AGENT_MIN_TOOL_ROUNDS", raising=False)
    else:
        monkeypatch.setenv("KORVEL_AGENT_MIN_TOOL_ROUNDS", setting)
    result = ingest._min_tool_call_rounds(override)
    assert result == rounds and type(result) is int


@pytest.mark.parametrize("setting", spaced("8"), ids=text_id)
def test_min_tool_call_rounds_takes_the_white_space_int_takes(monkeypatch, setting):
    monkeypatch.setenv("KORVEL_AGENT_MIN_TOOL_ROUNDS", setting)
    expected = host_int(setting)
    assert ingest._min_tool_call_rounds(None) == (3 if expected is None else expected)


@pytest.mark.parametrize("override, error", [("many", ValueError), ([3], TypeError), (float("inf"), OverflowError)])
def test_min_tool_call_rounds_raises_on_a_bad_override(override, error):
    with pytest.raises(error):
        ingest._min_tool_call_rounds(override)


def test_memcell_ids():
    ids = {ingest._mint_memcell_id() for _ in range(100)}
    assert len(ids) == 100
    assert all(re.fullmatch(r"mc_[0-9a-f]{12}", i) for i in ids)


# ---- detection and splitting ------------------------------------------------------------------

ITEMS = [ConversationItem(id=f"m{i}", role="user" if i == 0 else "assistant", content=f"c{i}", timestamp=i)
         for i in range(5)]


def cells_of(*sizes, tail=0, items=ITEMS):
    out, at = [], 0
    for n in sizes:
        out.append(MemCell(items=list(items[at:at + n]), timestamp=0))
        at += n
    return SimpleNamespace(cells=out, tail=list(items[at:at + tail]))


@pytest.mark.parametrize("script, attempts, warned", [
    ([cells_of(5)], 1, []),
    ([ValueError("a"), ValueError("b"), cells_of(5)], 3, ["a", "b"]),
    ([json.JSONDecodeError("no json", "x", 0), cells_of(5)], 2, ["no json: line 1 column 1 (char 0)"]),
])
def test_detect_retries_value_errors_with_a_warning(ops, caplog, script, attempts, warned):
    ops.detect_script = list(script)
    cells, tail = ingest._detect(ITEMS, llm=LLM, is_final=True)
    assert [len(c.items) for c in cells] == [5] and tail == []
    assert type(cells) is list and type(tail) is list
    assert ops.detectors == [{"llm": LLM}] * attempts
    assert all(items == ITEMS and items is not ITEMS and kw == {"is_final": True} for items, kw in ops.detect_calls)
    assert warnings(caplog) == [f"boundary_detect_retry attempt={i + 1}/3 error={w}" for i, w in enumerate(warned)]
    assert all(r.levelno == logging.WARNING for r in caplog.records if r.name == LOGGER)


def test_detect_raises_the_third_value_error(ops, caplog):
    errors = [ValueError("a"), ValueError("b"), ValueError("c")]
    ops.detect_script = list(errors)
    with pytest.raises(ValueError) as caught:
        ingest._detect(ITEMS, llm=LLM, is_final=False)
    assert caught.value is errors[2]
    assert len(ops.detectors) == 3
    assert warnings(caplog)[-1] == "boundary_detect_retry attempt=3/3 error=c"


@pytest.mark.parametrize("error", [TypeError("t"), RuntimeError("r"), KeyError("k")])
def test_detect_passes_other_errors_at_once(ops, caplog, error):
    ops.detect_script = [error]
    with pytest.raises(type(error)):
        ingest._detect(ITEMS, llm=LLM, is_final=False)
    assert len(ops.detectors) == 1 and warnings(caplog) == []


def test_detect_retries_a_result_whose_cells_cannot_be_listed(ops, caplog):
    class BadCells:
        def __iter__(self):
            raise ValueError("cells unreadable")
    ops.detect_script = [SimpleNamespace(cells=BadCells(), tail=[]), cells_of(5)]
    assert len(ingest._detect(ITEMS, llm=LLM, is_final=False)[0]) == 1
    assert warnings(caplog) == ["boundary_detect_retry attempt=1/3 error=cells unreadable"]


def test_detect_copies_the_detectors_lists(ops):
    result = cells_of(3, tail=2)
    ops.detect_script = [result]
    cells, tail = ingest._detect(ITEMS, llm=LLM, is_final=False)
    assert cells == result.cells and cells is not result.cells and tail is not result.tail


@pytest.mark.parametrize("is_final, script, cells, tail, passes", [
    (False, [cells_of(2, 2, tail=1)], [2, 2], 1, 1),
    (True, [cells_of(2, 3)], [2, 3], 0, 1),
    (True, [cells_of(2, tail=3), cells_of(3, items=ITEMS[2:])], [2, 3], 0, 2),
    (True, [cells_of(2, tail=3), cells_of(1, tail=2, items=ITEMS[2:])], [2, 1], 2, 2),
    (True, [SimpleNamespace(cells=[MemCell(items=[]), *cells_of(2).cells], tail=ITEMS[2:]),
            SimpleNamespace(cells=[MemCell(items=[]), MemCell(items=ITEMS[2:])], tail=[])], [2, 3], 0, 2),
    (False, [cells_of(tail=5)], [], 5, 1),
])
def test_split_cells_passes(ops, is_final, script, cells, tail, passes):
    ops.detect_script = list(script)
    got_cells, got_tail = ingest._split_cells(ITEMS, llm=LLM, is_final=is_final)
    assert [len(c.items) for c in got_cells] == cells and len(got_tail) == tail
    assert [kw["is_final"] for _, kw in ops.detect_calls] == [False, True][:passes]
    if passes == 2:
        assert ops.detect_calls[1][0] == script[0].tail


def test_split_cells_on_no_items_still_asks_the_detector(ops):
    ops.detect_script = [SimpleNamespace(cells=[], tail=[])]
    assert ingest._split_cells([], llm=LLM, is_final=True) == ([], [])
    assert len(ops.detect_calls) == 1


@pytest.mark.parametrize("script", [
    [cells_of(2, 2)],                                                   # an item lost
    [SimpleNamespace(cells=cells_of(3).cells, tail=ITEMS[1:4])],        # only the total counts...
    [cells_of(2, tail=3), SimpleNamespace(cells=[MemCell(items=ITEMS[2:4])], tail=ITEMS[2:])],  # ...over both passes
])
def test_split_cells_checks_the_item_count(ops, script):
    ops.detect_script = list(script)
    with pytest.raises(AssertionError, match="^boundary invariant violated$"):
        ingest._split_cells(ITEMS, llm=LLM, is_final=True)


def test_split_cells_total_only(ops):
    repeated = SimpleNamespace(cells=[MemCell(items=[ITEMS[0], ITEMS[0], ITEMS[1]])], tail=ITEMS[3:])
    ops.detect_script = [repeated]
    cells, tail = ingest._split_cells(ITEMS, llm=LLM, is_final=False)
    assert len(cells) == 1 and len(tail) == 2


def test_split_cells_loses_the_first_pass_when_the_second_fails(ops):
    ops.detect_script = [cells_of(2, tail=3), RuntimeError("second pass")]
    with pytest.raises(RuntimeError, match="second pass"):
        ingest._split_cells(ITEMS, llm=LLM, is_final=True)


def _five_values(read):
    for value in ([], [], [], [], []):
        read.append(value)
        yield value


@pytest.mark.parametrize("returned, error, message, values_read", [
    (lambda read: ([],), ValueError, "not enough values to unpack (expected 2, got 1)", None),
    (lambda read: ([], [], []), ValueError, "too many values to unpack (expected 2)", None),
    (lambda read: [[], [], []], ValueError, "too many values to unpack (expected 2)", None),
    (lambda read: 5, TypeError, "cannot unpack non-iterable int object", None),
    # An iterator is read one value past the names, as the host's own unpacking reads it.
    (_five_values, ValueError, "too many values to unpack (expected 2)", 3),
])
def test_a_replaced_detect_is_unpacked_as_the_host_unpacks(ops, monkeypatch, returned, error, message, values_read):
    read = []
    monkeypatch.setattr(ingest, "_detect", lambda items, llm, is_final: returned(read))
    with pytest.raises(error, match=re.escape(message) + "$"):
        ingest._split_cells(ITEMS, llm=LLM, is_final=False)
    if values_read is not None:
        assert len(read) == values_read


# ---- case extraction --------------------------------------------------------------------------

CELL = MemCell(items=ITEMS[:2], timestamp=7)


class Extractor:
    def __init__(self, *script):
        self.script, self.calls = list(script), 0

    async def aextract_with_reason(self, cell):
        self.calls += 1
        return outcome(self.script.pop(0), cell)


@pytest.mark.parametrize("reason, expected", [(None, None), ("", None), ("too_short", "too_short"), (0, None),
                                              (42, "42"), (["x"], "['x']")])
def test_extract_case_result(reason, expected):
    case = a_case(CELL)
    result = SimpleNamespace(cases=(case,), reason=reason, detail={"rounds": 1})
    cases, got_reason, detail = ingest._extract_case(Extractor(result), CELL)
    assert cases == [case] and type(cases) is list
    assert got_reason == expected
    assert detail == {"rounds": 1} and detail is not result.detail


@pytest.mark.parametrize("script, calls", [
    ([KeyError("k"), found(AgentCase())], 2),
    ([ValueError("v"), TypeError("t"), found(AgentCase())], 3),
    ([SimpleNamespace(cases=[], reason=None, detail=[1, 2]), found(AgentCase())], 2),  # a detail that is no mapping
])
def test_extract_case_retries_silently(caplog, script, calls):
    extractor = Extractor(*script)
    assert len(ingest._extract_case(extractor, CELL)[0]) == 1
    assert extractor.calls == calls and warnings(caplog) == []


def test_extract_case_raises_the_last_error_or_another_at_once():
    errors = [ValueError("1"), KeyError("2"), TypeError("3")]
    with pytest.raises(TypeError) as caught:
        ingest._extract_case(Extractor(*errors), CELL)
    assert caught.value is errors[2]
    extractor = Extractor(RuntimeError("down"), found(AgentCase()))
    with pytest.raises(RuntimeError):
        ingest._extract_case(extractor=extractor, cell=CELL)
    assert extractor.calls == 1


# ---- case clustering --------------------------------------------------------------------------

def cluster_case(conn, **kw):
    args = dict(llm=LLM, agent_id="agent-1", entry_id="case_1", task_intent="Find a flight", timestamp_ms=1000,
                vector=np.ones(4, dtype=np.float32), app_id="default", project_id="default")
    args.update(kw)
    return ingest._cluster_case(conn, **args)


def test_cluster_case_founds_a_cluster(conn, ops):
    cluster_id, merged = cluster_case(conn, timestamp_ms=1234.9)
    assert re.fullmatch(r"cl_[0-9a-f]{12}", cluster_id) and merged is False
    ((new, existing, kw),) = ops.cluster_calls
    assert existing == [] and kw == {"llm": LLM}
    (saved,) = cluster_store.list_for_owner(conn, "agent-1", "agent_case")
    assert (saved.id, saved.count, saved.last_ts, saved.preview, saved.members) == (
        cluster_id, 1, 1234, ["Find a flight"], ["case_1"])
    row = table(conn, "cluster")[0]
    assert (row["owner_type"], row["kind"]) == ("agent", "agent_case")
    assert table(conn, "cluster_member")[0]["member_type"] == "case"


def test_cluster_case_saves_the_cluster_the_model_chose(conn, ops):
    cluster_case(conn, entry_id="case_1")
    (first,) = cluster_store.list_for_owner(conn, "agent-1", "agent_case")
    ops.cluster_script = [lambda new, existing: existing[0].model_copy(
        update={"count": 2, "members": existing[0].members + new.members})]
    cluster_id, merged = cluster_case(conn, entry_id="case_2", task_intent="Find a train")
    assert (cluster_id, merged) == (first.id, True)
    new, existing, _ = ops.cluster_calls[1]
    assert existing == [first] and new.id != first.id
    (saved,) = cluster_store.list_for_owner(conn, "agent-1", "agent_case")
    assert (saved.count, saved.members) == (2, ["case_1", "case_2"])
    assert [r["cluster_id"] for r in table(conn, "cluster")] == [first.id]  # the minted id is stored nowhere


@pytest.mark.parametrize("script, calls, error", [
    ([ValueError("a"), ValueError("b"), None], 3, None),
    ([ValueError("a"), ValueError("b"), ValueError("c")], 3, ValueError),
    ([RuntimeError("r")], 1, RuntimeError),
])
def test_cluster_case_retries_value_errors_silently(conn, ops, caplog, script, calls, error):
    ops.cluster_script = list(script)
    if error:
        with pytest.raises(error):
            cluster_case(conn)
        assert cluster_store.list_for_owner(conn, "agent-1", "agent_case") == []
    else:
        assert cluster_case(conn)[1] is False
    assert len(ops.cluster_calls) == calls and warnings(caplog) == []
    assert all(c[0] is ops.cluster_calls[0][0] for c in ops.cluster_calls)  # the same new cluster every time


def test_cluster_case_frees_the_lock_after_a_failed_save(conn, ops):
    ops.cluster_script = [Cluster(id="", centroid=np.ones(4, dtype=np.float32))]
    with pytest.raises(ValueError, match="cluster id must be set before persisting"):
        cluster_case(conn)
    assert not agent_store.WRITE_LOCK.locked() and ops.locked_calls == []


# ---- the ingestion run ------------------------------------------------------------------------

def test_empty_trace_is_skipped_and_makes_no_client(conn, faiss, ops):
    result = run(conn, faiss, [{"role": "system", "content": "only a system prompt"}])
    assert list(result) == RESULT_KEYS
    assert result == {"status": "skipped", "messages": 0, "cells": 0, "tail": 0, "cases": 0, "clusters_merged": 0,
                      "clusters_new": 0, "skills_added": 0, "skills_updated": 0, "skills_reaped": 0, "skipped": [],
                      "failed": [], "memcell_ids": [], "case_entry_ids": [], "skill_ids": []}
    assert ops.clients == [] and ops.detect_calls == []
    assert table(conn, "agent_memcell") == [] and table(conn, "cluster") == []  # both schemas exist


def test_unfinished_trace_without_a_user_message_accumulates(conn, faiss, ops, monkeypatch):
    asked = []
    monkeypatch.setattr(ingest.mapping, "has_user_message", lambda items: asked.append(len(items)) or False)
    result = run(conn, faiss, TWO_TASKS[2:9], is_final=False)
    assert (result["status"], result["messages"], result["tail"], result["cells"]) == ("accumulated", 7, 7, 0)
    assert asked == [7] and ops.clients == [] and ops.detect_calls == []
    run(conn, faiss, TWO_TASKS[2:9], is_final=True)
    assert asked == [7]  # a final trace is not asked


def test_no_cell_found_accumulates(conn, faiss, ops):
    ops.detect_script = [lambda items, final: SimpleNamespace(cells=[], tail=list(items))] * 2
    result = run(conn, faiss)
    assert (result["status"], result["tail"], result["cells"]) == ("accumulated", 16, 0)
    assert ops.extractors == [] and table(conn, "agent_memcell") == []


def test_a_trace_becomes_cells_cases_clusters_and_skills(conn, faiss, ops):
    result = run(conn, faiss, llm=None, model="m-1", min_tool_call_rounds=2, skip_maturity=True, app_id="app",
                 project_id="proj")
    assert ops.clients == [(("m-1",), {})]
    assert ops.extractors == [{"llm": LLM, "min_tool_call_rounds": 2}]
    memcells = table(conn, "agent_memcell")
    cases = table(conn, "agent_case")
    assert result["status"] == "extracted"
    assert (result["messages"], result["cells"], result["tail"], result["cases"]) == (16, 2, 0, 2)
    assert (result["clusters_new"], result["clusters_merged"], result["skills_added"]) == (2, 0, 2)
    assert result["memcell_ids"] == [m["memcell_id"] for m in memcells]
    assert result["case_entry_ids"] == [c["entry_id"] for c in cases]
    assert result["skill_ids"] == ["sk-" + c["entry_id"] for c in cases]
    assert result["skipped"] == [] and result["failed"] == []

    first = memcells[0]
    assert (first["session_id"], first["raw_type"], first["app_id"], first["project_id"]) == (
        "sess-1", "AgentTrajectory", "app", "proj")
    assert json.loads(first["message_ids_json"]) == [f"m{i}" for i in range(1, 9)]
    assert json.loads(memcells[1]["message_ids_json"]) == [f"m{i}" for i in range(9, 17)]
    assert json.loads(first["sender_ids_json"]) == ["user", "agent-1", "tool:tool_0", "tool:tool_1", "tool:tool_2"]
    payload = MemCell.model_validate_json(first["payload_json"])
    assert len(payload.items) == 8 and first["timestamp_ms"] == 1718000000001 == payload.timestamp

    for row, request in zip(cases, ["Find a flight to Berlin.", "Book a hotel near the station."]):
        assert (row["owner_id"], row["task_intent"], row["quality_score"], row["key_insight"]) == (
            "agent-1", request, 0.9, "Check the bag fee.")
        assert row["embedding_id"] == agent_store.EMBED_PREFIX_AGENT_CASE + row["id"]
    assert cases[0]["parent_id"] == first["memcell_id"]
    hits = faiss.search_vec(real_embed(["Find a flight to Berlin."]), 1, prefix=agent_store.EMBED_PREFIX_AGENT_CASE)
    assert hits[0][0] == cases[0]["embedding_id"] and hits[0][1] == pytest.approx(1.0)

    (skill_call, _) = ops.skill_calls
    assert skill_call["target"] == AgentCase(id=cases[0]["entry_id"], timestamp=1718000000001,
                                             task_intent="Find a flight to Berlin.", approach="Used the tools in turn.",
                                             quality_score=0.9, key_insight="Check the bag fee.")
    assert (skill_call["agent_id"], skill_call["llm"], skill_call["skip_maturity"], skill_call["app_id"]) == (
        "agent-1", LLM, True, "app")
    assert np.array_equal(skill_call["case_vector"], real_embed(["Find a flight to Berlin."])[0])
    assert skill_call["case_vector"].dtype == np.float32 and skill_call["case_vector"].ndim == 1
    assert skill_call["cluster_id"] == cluster_store.list_for_owner(conn, "agent-1", "agent_case", app_id="app",
                                                                    project_id="proj")[0].id
    assert ops.embed_calls == [["Find a flight to Berlin."], ["Book a hotel near the station."]]
    assert ops.locked_calls == []


def test_several_agents_in_a_cell_get_a_row_each(conn, faiss, ops):
    messages = task("Plan and book a trip.", rounds=4, agents=("planner", "booker"))
    result = run(conn, faiss, messages, agent_id="someone-else")
    rows = table(conn, "agent_case")
    assert [r["owner_id"] for r in rows] == ["planner", "booker"]
    assert len({r["entry_id"] for r in rows}) == 2 and len({r["embedding_id"] for r in rows}) == 2
    assert {r["parent_id"] for r in rows} == {result["memcell_ids"][0]}
    assert result["cases"] == 2 and result["clusters_new"] == 2 and len(ops.embed_calls) == 1
    assert [c["agent_id"] for c in ops.skill_calls] == ["planner", "booker"]
    query = real_embed(["Plan and book a trip."])
    for row in rows:  # the same vector under both ids
        assert faiss.search_vec(query, 5, allowed_ids=[row["embedding_id"]])[0][1] == pytest.approx(1.0)
    assert [cluster_store.list_for_owner(conn, who, "agent_case")[0].members for who in ("planner", "booker")] == [
        [rows[0]["entry_id"]], [rows[1]["entry_id"]]]


@pytest.mark.parametrize("name", ["_split_cells", "_detect", "_extract_case", "_cluster_case", "resolve_llm",
                                  "default_model", "_min_tool_call_rounds", "_mint_memcell_id"])
def test_the_runs_own_functions_are_read_at_call_time(conn, faiss, ops, monkeypatch, name):
    original, calls = getattr(ingest, name), []

    def replaced(*args, **kw):
        calls.append(name)
        return original(*args, **kw)
    monkeypatch.setattr(ingest, name, replaced)
    result = run(conn, faiss)
    assert result["cases"] == 2 and calls


def test_a_mapping_read_once_keeps_every_message_id(conn, faiss, ops, monkeypatch):
    map_messages = agent_mapping.map_messages
    monkeypatch.setattr(ingest.mapping, "map_messages", lambda *a, **kw: iter(map_messages(*a, **kw)))
    run(conn, faiss)
    ids = [json.loads(r["message_ids_json"]) for r in table(conn, "agent_memcell")]
    assert ids == [[f"m{i}" for i in range(1, 9)], [f"m{i}" for i in range(9, 17)]]


def test_only_the_first_case_of_a_cell_is_stored(conn, faiss, ops):
    ops.extract_script = [lambda c: SimpleNamespace(cases=[a_case(c), a_case(c, quality=0.5)], reason=None, detail={})]
    result = run(conn, faiss, task("One task."))
    assert result["cases"] == 1 and [r["quality_score"] for r in table(conn, "agent_case")] == [0.9]


@pytest.mark.parametrize("setup, skipped, counts", [
    ("no_agent", [{"memcell_id": 0, "stage": "case", "reason": "no_assistant_sender"}], (1, 1)),
    ("no_case", [{"memcell_id": 1, "stage": "case", "reason": "too_few_tool_calls", "detail": {"rounds": 1}}], (1, 1)),
    ("low_quality", [{"entry_id": 0, "stage": "cluster", "reason": "low_quality"}], (2, 1)),
    ("exactly_threshold", [], (2, 2)),
    ("no_embedding", [{"entry_id": 0, "stage": "cluster", "reason": "embedding_unavailable"},
                      {"entry_id": 1, "stage": "cluster", "reason": "embedding_unavailable"}], (2, 0)),
    ("low_quality_no_embedding", [{"entry_id": 0, "stage": "cluster", "reason": "low_quality"},
                                  {"entry_id": 1, "stage": "cluster", "reason": "embedding_unavailable"}], (2, 0)),
    ("skill_pre_reason", [{"entry_id": 1, "stage": "skill", "reason": "cluster_immature", "dropped": []}], (2, 2)),
    ("skill_dropped", [{"entry_id": 0, "stage": "skill", "reason": None, "dropped": ["x"]}], (2, 2)),
])
def test_skipped_entries(conn, faiss, ops, monkeypatch, setup, skipped, counts):
    empty = np.zeros((0, EMBED_DIM), dtype=np.float32)
    if setup == "no_agent":
        cells_seen, collect = [], agent_mapping.collect_agent_ids

        def first_cell_has_none(cell):
            cells_seen.append(cell)
            return [] if len(cells_seen) == 1 else collect(cell)
        monkeypatch.setattr(ingest.mapping, "collect_agent_ids", first_cell_has_none)
    elif setup == "no_case":
        ops.extract_script = [lambda c: found(a_case(c)),
                              SimpleNamespace(cases=[], reason="too_few_tool_calls", detail={"rounds": 1})]
    elif setup in ("low_quality", "exactly_threshold"):
        low = 0.19999999 if setup == "low_quality" else 0.2
        ops.extract_script = [lambda c: found(a_case(c, quality=low))]
    elif setup == "no_embedding":
        ops.embed_script = [empty, empty]
    elif setup == "low_quality_no_embedding":
        ops.embed_script = [empty, empty]
        ops.extract_script = [lambda c: found(a_case(c, quality=0.1))]
    elif setup == "skill_pre_reason":
        ops.skill_script = [summary(), summary(added=0, updated=1, pre_reason="cluster_immature")]
    elif setup == "skill_dropped":
        ops.skill_script = [summary(dropped=["x"]), summary()]
    result = run(conn, faiss)
    memcell_ids, entry_ids = result["memcell_ids"], result["case_entry_ids"]
    for entry in skipped:  # indices stand for the run's ids
        if "memcell_id" in entry:
            entry["memcell_id"] = memcell_ids[entry["memcell_id"]]
        else:
            entry["entry_id"] = entry_ids[entry["entry_id"]]
    assert result["skipped"] == skipped
    assert [list(e) for e in result["skipped"]] == [list(e) for e in skipped]
    assert (result["cases"], result["clusters_new"]) == counts
    assert len(memcell_ids) == 2 and result["failed"] == []
    if setup == "no_agent":
        assert len(ops.extract_calls) == 1
    if setup.endswith("no_embedding"):
        assert faiss.index.ntotal == 0 and all(r["embedding_id"] is None for r in table(conn, "agent_case"))
    if setup == "skill_pre_reason":
        assert (result["skills_added"], result["skills_updated"]) == (1, 1)


# ---- the case's values as the host converts them ------------------------------------------------

def case_with(**fields):
    """An extraction whose case holds `fields` as a model left them, no record type converting them."""
    def extract(cell):
        values = dict(timestamp=cell.timestamp, task_intent="Find a flight to Berlin.",
                      approach="Used the tools in turn.", key_insight="Check the bag fee.", quality_score=0.9)
        values.update(fields)
        return found(SimpleNamespace(**values))
    return extract


class Real:
    """A number through __float__ only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value})"


class Index:
    """An integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


def expect_host_conversion(convert, value, run_it):
    """Runs `run_it()` and returns the converted value, or checks that it raised the very error
    (class and text) that convert(value) raises, and returns None."""
    try:
        expected = convert(value)
    except Exception as e:  # noqa: BLE001 - the host's own error is the one expected
        with pytest.raises(type(e), match="^" + re.escape(str(e)) + "$"):
            run_it()
        return None
    run_it()
    return expected


QUALITY_SCORES = ["0.8", " 0.8\n", "1_0.5", "\u0660.\u0665", "1e-1", "-inf", "high", "", "0x1", "0.8.1", True, 1,
                  0.25, Decimal("0.3"), Fraction(1, 10), np.float32(0.5), Real(0.7), Index(1), b"0.5", None, [0.5]]


@pytest.mark.parametrize("score", QUALITY_SCORES, ids=repr)
def test_a_quality_score_converts_as_float_does(conn, faiss, ops, score):
    ops.extract_script = [case_with(quality_score=score)]
    outcome_ = {}
    expected = expect_host_conversion(float, score, lambda: outcome_.update(run(conn, faiss, task("A task."))))
    if expected is None:
        assert table(conn, "agent_case") == []
        return
    [row] = table(conn, "agent_case")
    assert row["quality_score"] == expected
    if expected < ingest._SKIP_QUALITY_THRESHOLD:
        assert outcome_["skipped"] == [{"entry_id": row["entry_id"], "stage": "cluster", "reason": "low_quality"}]
        assert ops.skill_calls == []
    else:
        [call] = ops.skill_calls
        assert call["target"].quality_score == expected


TIMESTAMPS = [1718000000001, 1718000000001.9, -5.5, "1718000000001", " 1_718_000_000_001\n", "\u0661\u0667", True,
              Decimal("12.7"), Fraction(7, 2), np.int64(9), Index(5), "0" * 4299 + "7", "0" * 5000 + "7", "1.5", "",
              "0x10", "1e3", float("inf"), float("nan"), None, [1]]


@pytest.mark.parametrize("timestamp", TIMESTAMPS, ids=lambda t: repr(t)[:20])
def test_a_case_timestamp_converts_as_int_does(conn, faiss, ops, timestamp):
    ops.extract_script = [case_with(timestamp=timestamp)]
    expected = expect_host_conversion(int, timestamp, lambda: run(conn, faiss, task("A task.")))
    if expected is None:
        assert table(conn, "agent_case") == []
        return
    [row] = table(conn, "agent_case")
    [cluster] = cluster_store.list_for_owner(conn, "agent-1", "agent_case")
    [call] = ops.skill_calls
    assert row["timestamp_ms"] == cluster.last_ts == call["target"].timestamp == expected


def test_the_hosts_digit_limit_is_read_at_each_call(conn, faiss, ops, monkeypatch, int_digit_limit):
    digits = "0" * 5000 + "7"
    ops.extract_script = [case_with(timestamp=digits)]
    with pytest.raises(ValueError, match="^Exceeds the limit \\(4300 digits\\)"):
        run(conn, faiss, task("A task."))
    monkeypatch.setenv("KORVEL_AGENT_MIN_TOOL_ROUNDS", "0" * 5000 + "4")
    assert ingest._min_tool_call_rounds(None) == 3  # a text that int() refuses

    int_digit_limit(6000)
    ops.extract_script = [case_with(timestamp=digits)]
    run(conn, faiss, task("A task."))
    assert [r["timestamp_ms"] for r in table(conn, "agent_case")] == [7]
    assert ingest._min_tool_call_rounds(None) == 4
    assert ingest._min_tool_call_rounds(digits) == 7


def test_a_trace_through_proxies_of_our_connection_and_index(conn, faiss, ops, proxy_of):
    wrapped, index = proxy_of(conn), proxy_of(faiss)
    result = run(wrapped, index)
    assert (result["cases"], result["clusters_new"], result["failed"]) == (2, 2, [])
    # Two memory-cell and two case transactions and two cluster saves commit through the proxy.
    assert wrapped.calls.count("commit") >= 6 and "rollback" not in wrapped.calls
    assert len(table(conn, "agent_case")) == 2 and not conn.in_transaction
    assert index.calls == ["add_embedded", "add_embedded"]


def test_missing_key_insight_is_absent_on_the_row_and_empty_for_skills(conn, faiss, ops):
    ops.extract_script = [lambda c: found(a_case(c, key_insight=""))]
    run(conn, faiss, task("One task."))
    assert table(conn, "agent_case")[0]["key_insight"] is None
    assert ops.skill_calls[0]["target"].key_insight == ""


@pytest.mark.parametrize("stage", ["case", "cluster", "skill"])
def test_caught_failures_cost_one_case(conn, faiss, ops, caplog, stage):
    message = "model went away " + "x" * 300
    error = RuntimeError(message)
    if stage == "case":
        ops.extract_script = [error]
    elif stage == "cluster":
        ops.cluster_script = [error]
    else:
        ops.skill_script = [error]
    result = run(conn, faiss)
    failed_id = result["memcell_ids"][0] if stage == "case" else result["case_entry_ids"][0]
    key = "memcell_id" if stage == "case" else "entry_id"
    assert result["failed"] == [{key: failed_id, "stage": stage, "error": "RuntimeError: " + message[:160]}]
    assert list(result["failed"][0]) == [key, "stage", "error"]
    expected = {"case": f"agent_case_failed memcell={failed_id} cell=0: {message}",
                "cluster": f"skill_clustering_failed entry={failed_id}: {message}",
                "skill": f"skill_extraction_failed entry={failed_id}: {message}"}[stage]
    assert warnings(caplog) == [expected]
    assert result["status"] == "extracted" and len(table(conn, "agent_memcell")) == 2
    assert result["cases"] == (1 if stage == "case" else 2)
    assert (result["clusters_new"], result["skills_added"]) == {"case": (1, 1), "cluster": (1, 1), "skill": (2, 1)}[stage]
    if stage == "cluster":
        assert len(ops.skill_calls) == 1


@pytest.mark.parametrize("error, text", [(ValueError(""), "ValueError: "), (KeyError("k"), "KeyError: 'k'"),
                                         (ValueError("\ud83d" * 200), "ValueError: " + "\ud83d" * 160)])
def test_failed_entry_error_text(conn, faiss, ops, error, text):
    ops.extract_script = [error, error, error, lambda c: found(a_case(c))]
    result = run(conn, faiss)
    assert result["failed"][0]["error"] == text


def test_an_interrupt_is_not_caught(conn, faiss, ops):
    ops.skill_script = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        run(conn, faiss)
    assert not agent_store.WRITE_LOCK.locked()


@pytest.mark.parametrize("target, name, error", [
    ("mapping", "map_messages", RuntimeError), ("mapping", "collect_agent_ids", RuntimeError),
    ("store", "ensure_schema", RuntimeError), ("skills", "run_skill_extraction", None),
])
def test_other_errors_reach_the_caller(conn, faiss, ops, monkeypatch, target, name, error):
    def fail(*args, **kw):
        raise RuntimeError(f"{name} failed")
    monkeypatch.setattr(getattr(ingest, target), name, fail)
    if error is None:  # caught: a failure of the skill stage
        assert len(run(conn, faiss)["failed"]) == 2
        return
    with pytest.raises(error, match=f"{name} failed"):
        run(conn, faiss)


@pytest.mark.parametrize("bad_summary, error", [
    ({"added": 1, "updated": 0, "reaped": 0, "skill_ids": []}, KeyError),
    (summary(added="one"), TypeError),
])
def test_an_unreadable_skill_summary_is_raised(conn, faiss, ops, bad_summary, error):
    ops.skill_script = [bad_summary]
    with pytest.raises(error):
        run(conn, faiss)


def test_skill_counts_add_as_the_host_adds(conn, faiss, ops):
    ops.skill_script = [summary(added=1.5, updated=True, reaped=2, skill_ids=("a", "a")), summary(added=2)]
    result = run(conn, faiss)
    assert (result["skills_added"], result["skills_updated"], result["skills_reaped"]) == (3.5, 1, 2)
    assert result["skill_ids"] == ["a", "a"]


# ---- writes: nothing half-written ---------------------------------------------------------------

@pytest.mark.parametrize("failing", ["set_case_embedding", "insert_case"])
def test_a_rolled_back_case_leaves_no_vector(conn, faiss, ops, monkeypatch, failing):
    original = getattr(agent_store, failing)
    calls = []

    def fail_second(*args, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("disk full")
        return original(*args, **kw)
    monkeypatch.setattr(ingest.store, failing, fail_second)
    with pytest.raises(RuntimeError, match="disk full"):
        run(conn, faiss)
    rows = table(conn, "agent_case")
    assert len(rows) == 1 and len(table(conn, "agent_memcell")) == 2
    assert faiss.index.ntotal == 1
    hits = faiss.search_vec(real_embed(["Find a flight to Berlin."]), 5, prefix=agent_store.EMBED_PREFIX_AGENT_CASE)
    assert [h[0] for h in hits] == [rows[0]["embedding_id"]]
    assert not agent_store.WRITE_LOCK.locked() and not conn.in_transaction


def test_a_failed_memcell_write_rolls_back(conn, faiss, ops, monkeypatch):
    insert = agent_store.insert_memcell
    monkeypatch.setattr(ingest.store, "insert_memcell", lambda conn, **kw: (insert(conn, **kw), 1 / 0))
    with pytest.raises(ZeroDivisionError):
        run(conn, faiss)
    assert table(conn, "agent_memcell") == [] and not conn.in_transaction


@pytest.mark.parametrize("scope", ["WRITE_LOCK", "tx"])
def test_a_write_scope_that_swallows_the_error_does_not_hide_it(conn, faiss, ops, monkeypatch, scope):
    """The failed write did not happen: the run must not go on as if it had."""
    scopes = []
    if scope == "WRITE_LOCK":
        scopes.append(SwallowingScope(agent_store.WRITE_LOCK))
        monkeypatch.setattr(ingest.store, "WRITE_LOCK", scopes[0])
    else:
        real_tx = db.tx
        monkeypatch.setattr(ingest.db, "tx", lambda c: scopes.append(SwallowingScope(real_tx(c))) or scopes[-1])
    insert = agent_store.insert_memcell
    monkeypatch.setattr(ingest.store, "insert_memcell", lambda conn, **kw: (insert(conn, **kw), 1 / 0))
    with pytest.raises(ZeroDivisionError):
        run(conn, faiss)
    assert [s.swallowed for s in scopes] == [[ZeroDivisionError]]
    assert table(conn, "agent_memcell") == [] and not conn.in_transaction and not agent_store.WRITE_LOCK.locked()
    assert ops.extract_calls == []


def test_a_write_scope_whose_end_fails_raises_its_error_from_the_writes(conn, faiss, ops, monkeypatch):
    """As under `with`, an error of the transaction scope's end has the failed write's as its
    __context__: the caller learns why the write failed, and that it could not be taken back."""
    real_tx = db.tx

    class RollbackFails:
        def __init__(self, c):
            self.scope = real_tx(c)

        def __enter__(self):
            return self.scope.__enter__()

        def __exit__(self, *exc):
            self.scope.__exit__(*exc)
            raise sqlite3.OperationalError("rollback failed")
    monkeypatch.setattr(ingest.db, "tx", RollbackFails)
    monkeypatch.setattr(ingest.store, "insert_memcell", lambda conn, **kw: 1 / 0)
    with pytest.raises(sqlite3.OperationalError, match="rollback failed") as raised:
        run(conn, faiss)
    assert isinstance(raised.value.__context__, ZeroDivisionError)


def test_a_clustering_answer_without_a_truth_value_ends_the_run(conn, faiss, ops, monkeypatch):
    """Whether a case merged is read after the caught clustering step, as the run's own error."""
    cluster = ingest._cluster_case
    monkeypatch.setattr(ingest, "_cluster_case", lambda *a, **kw: (cluster(*a, **kw)[0], np.array([True, False])))
    with pytest.raises(ValueError, match="ambiguous"):
        run(conn, faiss)
    assert ops.skill_calls == []


@pytest.fixture(params=["native", "sqlite3"])
def any_conn(request, tmp_path):
    """A memory database on this library's connection, or on the host's own sqlite3 one."""
    path = str(tmp_path / "mem.db")
    connection = db.connect(path)
    if request.param == "sqlite3":
        connection.close()
        connection = sqlite3.connect(path, check_same_thread=False)
    yield connection, path
    connection.close()


def fail_member_inserts(conn, task_words):
    """A member insert that fails, as a full disk would, once the cluster row of a case whose
    task holds `task_words` is written."""
    cluster_store.ensure_schema(conn)
    conn.execute(
        "CREATE TRIGGER member_fails BEFORE INSERT ON cluster_member WHEN (SELECT preview_json FROM cluster"
        f" WHERE cluster_id = NEW.cluster_id) LIKE '%{task_words}%' BEGIN SELECT RAISE(ABORT, 'disk full'); END")
    conn.commit()


def another_connection_writes(path):
    other = sqlite3.connect(path, timeout=0.1)
    try:
        with other:
            other.execute("CREATE TABLE IF NOT EXISTS probe (x)")
            other.execute("INSERT INTO probe VALUES (1)")
    finally:
        other.close()


@pytest.mark.parametrize("failing_cell, saved_task", [(0, "Book a hotel near the station."),
                                                      (1, "Find a flight to Berlin.")])
def test_a_cluster_save_failing_part_way_leaves_nothing_behind(any_conn, faiss, ops, caplog, failing_cell, saved_task):
    conn, path = any_conn
    fail_member_inserts(conn, ["Berlin", "station"][failing_cell])
    result = run(conn, faiss)
    failed_entry = result["case_entry_ids"][failing_cell]
    assert result["failed"] == [{"entry_id": failed_entry, "stage": "cluster", "error": "IntegrityError: disk full"}]
    assert warnings(caplog) == [f"skill_clustering_failed entry={failed_entry}: disk full"]
    assert (result["cases"], result["clusters_new"], len(ops.skill_calls)) == (2, 1, 1)
    assert not conn.in_transaction and not agent_store.WRITE_LOCK.locked()
    another_connection_writes(path)
    clusters = committed(path, "SELECT preview_json, (SELECT group_concat(member_id) FROM cluster_member m"
                               " WHERE m.cluster_id = c.cluster_id) FROM cluster c")
    saved_entry = result["case_entry_ids"][1 - failing_cell]
    assert clusters == [(json.dumps([saved_task]), saved_entry)]
    assert len(committed(path, "SELECT * FROM agent_case")) == 2


@pytest.mark.parametrize("open_before", [False, True])
def test_a_failed_cluster_save_keeps_what_the_caller_left_open(any_conn, ops, open_before):
    conn, path = any_conn
    fail_member_inserts(conn, "Find a flight")
    agent_store.ensure_schema(conn)
    if open_before:
        agent_store.insert_memcell(conn, memcell_id="mc_open", session_id="s", raw_type="AgentTrajectory",
                                   sender_ids=[], message_ids=[], payload_json="{}", timestamp_ms=1)
    with pytest.raises(sqlite3.IntegrityError, match="disk full"):
        cluster_case(conn)
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 0
    assert conn.in_transaction is open_before
    assert conn.execute("SELECT count(*) FROM agent_memcell").fetchone()[0] == int(open_before)
    conn.commit()
    another_connection_writes(path)


def test_a_failed_cluster_save_takes_back_only_its_own_rows(tmp_path, ops):
    """On a host's sqlite3 connection, inside a transaction that the host has open: the save's
    rows go, and the host's own stay in its transaction for it to commit."""
    path = str(tmp_path / "mem.db")
    db.connect(path).close()
    inner = sqlite3.connect(path, check_same_thread=False)
    try:
        inner.execute("CREATE TABLE probe (x)")
        fail_member_inserts(inner, "Find a flight")
        inner.execute("INSERT INTO probe VALUES ('the host wrote')")
        with pytest.raises(sqlite3.IntegrityError, match="disk full"):
            cluster_case(inner)
        assert inner.in_transaction
        assert inner.execute("SELECT count(*) FROM cluster").fetchone()[0] == 0
        inner.commit()
        assert committed(path, "SELECT x FROM probe") == [("the host wrote",)]
        assert committed(path, "SELECT count(*) FROM cluster") == [(0,)]
    finally:
        inner.close()


def test_failed_cluster_saves_lose_no_block_of_another_thread(conn, ops):
    """Another thread commits transaction blocks on the shared connection while cluster saves
    fail part way: every block it committed is there, whole."""
    conn.execute("CREATE TABLE probe (block INTEGER, part INTEGER)")
    conn.commit()
    fail_member_inserts(conn, "Find a flight")
    blocks, done = 300, threading.Event()

    def writer():
        try:
            for n in range(blocks):
                with db.tx(conn):
                    conn.execute("INSERT INTO probe VALUES (?, 1)", (n,))
                    conn.execute("INSERT INTO probe VALUES (?, 2)", (n,))
        finally:
            done.set()
    thread = threading.Thread(target=writer)
    thread.start()
    failed = 0
    while not done.is_set():
        with pytest.raises(sqlite3.IntegrityError):
            cluster_case(conn)
        failed += 1
    thread.join()
    assert failed > 0
    assert tuple(conn.execute("SELECT count(*), count(DISTINCT block) FROM probe").fetchone()) == (2 * blocks, blocks)
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 0


class CheckedLock:
    """The agent store's lock, checked: never taken twice at once, and every transaction opens inside it."""

    def __init__(self):
        self.inner = threading.Lock()
        self.owner = None
        self.errors = []
        self.taken = 0

    def __enter__(self):
        if self.owner == threading.get_ident():
            self.errors.append("taken twice")
        self.inner.acquire()
        self.owner = threading.get_ident()
        self.taken += 1
        return self

    def __exit__(self, *exc):
        self.owner = None
        self.inner.release()
        return False

    def locked(self):
        return self.inner.locked()


def test_lock_discipline_under_several_threads(conn, faiss, ops, monkeypatch):
    agent_store.ensure_schema(conn)  # so that the lock counts the runs' writes alone
    lock = CheckedLock()
    monkeypatch.setattr(ingest.store, "WRITE_LOCK", lock)
    monkeypatch.setattr(agent_store, "WRITE_LOCK", lock)
    real_tx = db.tx

    def checked_tx(c):
        if lock.owner != threading.get_ident():
            lock.errors.append("transaction outside the lock")
        return real_tx(c)
    monkeypatch.setattr(ingest.db, "tx", checked_tx)
    results, errors = [], []

    def worker(n):
        try:
            results.append(run(conn, faiss, TWO_TASKS, session_id=f"s{n}", agent_id=f"agent-{n}"))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and lock.errors == [] and ops.locked_calls == []
    assert len(results) == 6 and all(r["cases"] == 2 and r["failed"] == [] for r in results)
    assert len(table(conn, "agent_case")) == 12 and faiss.index.ntotal == 12
    assert lock.taken == 6 * (2 + 2 + 2)  # memory cells, cases, cluster saves


@pytest.mark.parametrize("options", [{}, {"autocommit": True}])
def test_a_plain_sqlite3_connection_serves_as_well(tmp_path, faiss, ops, options):
    """Also one whose commit does nothing (autocommit=True)."""
    plain = sqlite3.connect(str(tmp_path / "plain.db"), check_same_thread=False, **options)
    try:
        result = run(plain, faiss, skip_maturity=True)
        assert (result["cells"], result["cases"], result["failed"]) == (2, 2, [])
        assert plain.execute("SELECT count(*) FROM agent_case WHERE embedding_id IS NOT NULL").fetchone()[0] == 2
        assert not plain.in_transaction
    finally:
        plain.close()


# ---- calling --------------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda c, f: ingest.ingest_agent_trace(c, f, TWO_TASKS, "agent-1", session_id="s"),
    lambda c, f: ingest.ingest_agent_trace(c, f, TWO_TASKS, session_id="s"),
    lambda c, f: ingest.ingest_agent_trace(c, f, TWO_TASKS, agent_id="a"),
    lambda c, f: ingest.ingest_agent_trace(c, f, agent_id="a", session_id="s"),
])
def test_bad_calls_raise_type_error_before_anything_runs(conn, faiss, ops, call):
    with pytest.raises(TypeError):
        call(conn, faiss)
    assert "agent_memcell" not in [r[0] for r in conn.execute("SELECT name FROM sqlite_master")]


def test_not_from_a_running_event_loop(conn, faiss, ops):
    async def inside():
        return run(conn, faiss)
    with pytest.raises(RuntimeError):
        asyncio.run(inside())


def test_offline_end_to_end_with_the_stand_ins(conn, faiss, monkeypatch):
    """The real operators on the offline responder: the bundled-like trace is cut at each answered request."""
    monkeypatch.delenv("KORVEL_LLM_ENDPOINT", raising=False)
    monkeypatch.delenv("KORVEL_ALGO_CLIENT", raising=False)
    messages = TWO_TASKS + task("Find a flight to Berlin on Sunday.") + task("Weather?", rounds=1)
    result = run(conn, faiss, messages, skip_maturity=True)
    assert result["status"] == "extracted" and result["cells"] == 4 and result["tail"] == 0
    assert result["cases"] == 3 and result["failed"] == []
    assert result["skipped"][-1]["reason"] == "too_few_tool_calls"
    assert result["clusters_merged"] + result["clusters_new"] == 3
