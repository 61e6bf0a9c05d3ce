"""korvel_core.conversation.extract as the host calls it: turns to a memory cell, the extraction
run with its detection passes and fallbacks, episode writing with retries, and episode storing."""

from __future__ import annotations

import asyncio
import datetime as dt
import hashlib
import io
import re
import sqlite3
import sys
import threading
import time
import types
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from host_proxies import LockProxy, SwallowingScope, recording_lock
from korvel_algo.types import MemCell
from korvel_core.conversation import extract as ex
from korvel_core.llm import embed as real_embed
from korvel_core.sources.tree_archive import parse_tree_archive
from korvel_core.store import VectorStore
from korvel_core.store import sqlite as db

LLM = object()  # a client the fakes only pass along
_sleep = time.sleep  # the real one, before a test replaces it

# ---- fakes ------------------------------------------------------------------------------------


def outcome(step, *args):
    """A scripted step: an exception (class or instance) is raised, a callable is called, else returned."""
    if isinstance(step, type) and issubclass(step, BaseException) or isinstance(step, BaseException):
        raise step
    return step(*args) if callable(step) else step


def episode(text="An episode.", title="A title"):
    return SimpleNamespace(episode=text, subject=title)


def raising(name, error, **fields):
    """A record whose attribute `name` raises `error` when read."""
    def fail(self):
        raise error
    return type("Raising", (), {name: property(fail), **fields})()


def one_cell(items):
    return SimpleNamespace(cells=[MemCell(items=list(items), timestamp=items[0].timestamp)], tail=[])


class Ops:
    """Fake operators and embedder installed on the module; they record every call."""

    def __init__(self):
        self.detect_script, self.detect_calls = [], []
        self.extract_script, self.extract_calls, self.extractors = [], [], []
        self.embed_calls, self.sleeps = [], []
        ops = self

        async def detect_boundaries(items, **kw):
            ops.detect_calls.append((items, kw))
            return outcome(ops.detect_script.pop(0) if ops.detect_script else one_cell, items)

        class EpisodeExtractor:
            def __init__(self, **kw):
                ops.extractors.append(kw)

            async def aextract(self, cell, **kw):
                ops.extract_calls.append((cell, kw))
                return outcome(ops.extract_script.pop(0) if ops.extract_script else episode(), cell)

        def embed(texts):
            ops.embed_calls.append(list(texts))
            return real_embed(texts)

        self.detect_boundaries, self.EpisodeExtractor, self.embed = detect_boundaries, EpisodeExtractor, embed


@pytest.fixture
def ops(monkeypatch):
    fake = Ops()
    for name in ("detect_boundaries", "EpisodeExtractor", "embed"):
        monkeypatch.setattr(ex, name, getattr(fake, name))
    monkeypatch.setattr(time, "sleep", fake.sleeps.append)  # the host's sleep, looked up at each wait
    return fake


@pytest.fixture
def faiss():
    return VectorStore()


TURNS = [
    {"speaker": "Alice", "content": "Alice: Shall we plan the Lisbon trip?"},
    {"speaker": "Bob", "content": "Yes, I will book the hotel."},
    {"role": "assistant", "content": "Flights are cheapest on Tuesdays."},
]


def rows(conn):
    return [dict(zip(r.keys(), r)) for r in conn.execute(
        "SELECT id, title, content, subject, speaker, cell_idx, session_id, session_date, created_at, content_hash,"
        " embedding_id FROM episodes ORDER BY id")]


# ---- module layout ----------------------------------------------------------------------------

TABLE_ORDER = ["db", "VectorStore", "embed", "ProviderLLMClient", "detect_boundaries", "MemCell", "ChatMessage",
               "EpisodeExtractor", "_WRITE_LOCK", "_BOUNDARY_TOKEN_LIMIT", "_BOUNDARY_MSG_LIMIT", "_BOUNDARY_ATTEMPTS",
               "_NON_EN", "_EN_RETRY_INSTRUCTIONS", "_looks_non_english", "_IMAGE_CAPTION", "_epoch_ms", "to_memcell",
               "_now_iso", "_speakers", "run_korvel_extractors", "_EPISODE_ATTEMPTS", "_extract_generic_episode",
               "_store_episode"]


def test_module_names_constants_and_patterns():
    names = [n for n in vars(ex) if n in TABLE_ORDER]
    assert names == TABLE_ORDER
    assert ex.db is db and ex.VectorStore is VectorStore
    assert (ex._BOUNDARY_TOKEN_LIMIT, ex._BOUNDARY_MSG_LIMIT, ex._BOUNDARY_ATTEMPTS, ex._EPISODE_ATTEMPTS) == (65536, 500, 3, 3)
    assert ex._EN_RETRY_INSTRUCTIONS == (
        "\n\nLANGUAGE: The conversation is in English. Write the title and content in English.")
    assert len(ex._EN_RETRY_INSTRUCTIONS) == 83
    assert isinstance(ex._IMAGE_CAPTION, re.Pattern) and ex._IMAGE_CAPTION.flags == re.UNICODE
    assert ex._IMAGE_CAPTION.pattern == r"\[Shared image:[^\]]*\]\s*"
    assert ex._NON_EN.pattern == r"\b(el|la|los|las|con|que|para|sobre|una|und|der|die|das|avec|pour|dans)\b"


# ---- session dates ----------------------------------------------------------------------------

@pytest.mark.parametrize("text, ms", [
    ("2024-03-05", 1709596800000), ("2024-03-05T10:20:30Z", 1709634030000),
    ("2024-03-05 10:20:30.250+02:00", 1709634030000), ("2024-03-05T10:20", 1709634000000),
    ("2024-03-05 10:20", 1709634000000), ("1969-12-31 23:59:59", -1000), ("1970-01-01", 0),
    (None, 0), ("", 0), ("05/03/2024", 0), ("2024-03-05T10", 0), ("2024-03-05 (Tue)", 0), ("2023-02-29", 0),
    ("2024-03-05 10:20:60", 0), ("\uff12\uff10\uff12\uff14-03-05", 1709596800000), ("2024-03- 5", 1709596800000),
])
def test_epoch_ms(text, ms):
    assert ex._epoch_ms(text) == ms


@pytest.mark.parametrize("text", ["2024-3-5 7:5:9", "2024-03-05\t\t10:20", " 2024-12-31T23:59:59.999Z ", "2024-02-30",
                                  "2024-03-1\u0665", "2024-03-0\u0665", "2024-03-05 9:60", "9999-12-31 23:59:59"])
def test_epoch_ms_agrees_with_the_hosts_strptime(text):
    raw = text.replace("T", " ").strip()[:19]
    expected = 0
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"):
        try:
            moment = dt.datetime.strptime(raw, fmt).replace(tzinfo=dt.timezone.utc)
        except ValueError:
            continue
        expected = int(moment.timestamp() * 1000)
        break
    assert ex._epoch_ms(text) == expected


# ---- turns to memory cell ----------------------------------------------------------------------

def test_to_memcell_builds_messages_in_turn_order():
    turns = [{"content": "hi", "speaker": "Alice"}, {"content": "", "speaker": "Bob"},
             {"content": "yo", "role": "assistant"}]
    cell = ex.to_memcell(turns, "2024-03-05", session_ref="conv-7")
    assert cell.timestamp == 1709596800000
    assert [m.model_dump() for m in cell.items] == [
        {"id": "conv-7-0", "role": "user", "content": "hi", "sender_id": "alice_conv", "sender_name": "Alice",
         "timestamp": 1709596800000},
        {"id": "conv-7-2", "role": "user", "content": "yo", "sender_id": "assistant_conv", "sender_name": "assistant",
         "timestamp": 1709596860000}]
    assert ex._speakers(turns) == ["Alice", "Bob", "assistant"]


@pytest.mark.parametrize("turn, content", [
    ({"speaker": "Alice", "content": "Alice: hi"}, "hi"),
    ({"speaker": "Alice", "content": "Alice: Alice: hi"}, "Alice: hi"),
    ({"speaker": "Alice", "content": "alice: hi"}, "alice: hi"),
    ({"speaker": "Alice", "content": "Alice:hi"}, "Alice:hi"),
    ({"speaker": "Alice", "content": " Alice: hi"}, "Alice: hi"),
    ({"speaker": "Alice", "content": "", "text": "hi"}, "hi"),
    ({"speaker": "Alice", "content": None, "text": None}, None),
    ({"content": "[Shared image: a cat on a sofa] look at this"}, "look at this"),
    ({"content": "before [Shared image: x]   after"}, "before after"),
    ({"content": "a [Shared image: two\nlines]\nb"}, "a b"),
    ({"content": "[Shared image: x]  "}, None),
    ({"content": "Alice: [Shared image: x]", "speaker": "Alice"}, None),
    ({"content": "[shared image: x] stays"}, "[shared image: x] stays"),
    ({"content": "[Shared image: x stays"}, "[Shared image: x stays"),
])
def test_to_memcell_cleans_each_turn(turn, content):
    cell = ex.to_memcell([{"content": "first"}, turn], None)
    if content is None:
        assert [m.id for m in cell.items] == ["s-0"]
    else:
        assert cell.items[1].content == content
        assert cell.items[1].id == "s-1" and cell.items[1].timestamp == 30000


@pytest.mark.parametrize("ref, ids, sender", [("s", ["s-0", "s-1"], "user_s"), ("a-b-c", ["a-b-c-0", "a-b-c-1"], "user_a-b"),
                                              ("plain", ["plain-0", "plain-1"], "user_plain")])
def test_to_memcell_ids_and_sender_stem(ref, ids, sender):
    cell = ex.to_memcell([{"content": "one"}, {"content": "two"}], "", ref)
    assert [m.id for m in cell.items] == ids
    assert {m.sender_id for m in cell.items} == {sender} and {m.sender_name for m in cell.items} == {"user"}


def test_to_memcell_lower_cases_speakers_as_the_host_does():
    cell = ex.to_memcell([{"content": "x", "speaker": "ÉMILE ΟΔΟΣ"}, {"content": "y", "speaker": 5}], "", "s")
    assert [m.sender_id for m in cell.items] == ["ÉMILE ΟΔΟΣ".lower() + "_s", "5_s"]
    assert cell.items[1].sender_name == "5"


@pytest.mark.parametrize("turn", [
    {"speaker": "Al\ud83d", "content": "Al\ud83d: broken emoji \ud83d [Shared image: \udc00] end \udc00"},
    {"speaker": "\ud800\u03a3", "content": "x"},
    {"speaker": "\u03a3\ud800", "content": "\ud800"},
])
def test_lone_surrogates_pass_through_unchanged(turn):
    """Text read from JSON may hold lone surrogates ("\\ud83d" of a cut emoji); they are kept as they are."""
    (message,) = ex.to_memcell([turn], "2024-03-05T10:20:30\ud800", "c\udc00-1").items
    who = turn["speaker"]
    text = turn["content"].removeprefix(who + ": ")
    assert message.model_dump() == {
        "id": "c\udc00-1-0", "role": "user", "content": ex._IMAGE_CAPTION.sub("", text).strip(),
        "sender_id": who.lower() + "_c\udc00", "sender_name": who, "timestamp": 1709634030000}
    assert ex._speakers([turn, {"speaker": who}, {"role": "\udc00"}]) == [who, "\udc00"]
    assert ex._epoch_ms("2024-03-05 \ud800") == 0
    assert ex._looks_non_english("la \ud800la la\udc00 la la la") is True


def test_no_turns_and_the_empty_cell():
    assert ex.to_memcell([], "2024-03-05").model_dump() == {"items": [], "timestamp": 1709596800000}
    assert ex._speakers([]) == []
    assert ex._speakers([{"content": "hi"}, {"speaker": "Alice"}, {"speaker": "alice"}, {"role": "Alice"}]) == [
        "Alice", "alice"]


@pytest.mark.parametrize("call, error, text", [
    (lambda: ex.to_memcell([{"content": ["part"]}], None), TypeError, "turn 0: content must be a str, got list"),
    (lambda: ex.to_memcell([{"content": "hi"}], None, 7), TypeError, "session_ref must be a str, got int"),
    (lambda: ex.to_memcell([{"content": "hi"}, None], None), AttributeError, "turn 1 is None"),
    (lambda: ex._speakers([("speaker", "x")]), TypeError, "turn 0 must be a keyed record"),
])
def test_to_memcell_and_speakers_reject_bad_turns(call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call()


def test_replaced_caption_pattern_is_used(monkeypatch):
    monkeypatch.setattr(ex, "_IMAGE_CAPTION", re.compile(r"\(pic\)"))
    cell = ex.to_memcell([{"content": "(pic) [Shared image: x] kept"}], None)
    assert cell.items[0].content == "[Shared image: x] kept"


@pytest.mark.parametrize("text", ["x[Shared image: a]\u00a0\u2003y", "[Shared image: a][Shared image: b]c",
                                  "[Shared image: [a] b] c", "[Shared image:]\r\n\x1c z", "é[Shared image: ü]ß"])
def test_caption_matcher_agrees_with_the_hosts_pattern(text):
    assert ex.to_memcell([{"content": text}], None).items[0].content == ex._IMAGE_CAPTION.sub("", text).strip()


# ---- language test ----------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("la la la la", False), ("la la la la la", True), ("LA La lA la la", True),
    ("Der Hund und die Katze, das Haus und der Garten.", True),
    ("l'la d'la j'la m'la s'la", True), ("pre-la pre-la pre-la pre-la pre-la", True),
    ("hotel hotel hotel hotel hotel isla", False), ("élla élla élla élla élla", False), ("la_ la_ la_ la_ la_", False),
    (None, False), ("", False),
])
def test_looks_non_english(text, expected):
    assert ex._looks_non_english(text) is expected
    if text:
        assert (len(ex._NON_EN.findall(text.lower())) >= 5) is expected


def test_looks_non_english_uses_a_replaced_pattern_and_rejects_non_text(monkeypatch):
    with pytest.raises(TypeError, match="got int"):
        ex._looks_non_english(5)
    monkeypatch.setattr(ex, "_NON_EN", re.compile(r"\bthe\b"))
    assert ex._looks_non_english("The the the the the") is True
    assert ex._looks_non_english("la la la la la la") is False


# ---- episode writing --------------------------------------------------------------------------

CELL = MemCell(items=[], timestamp=0)


@pytest.mark.parametrize("script, sleeps, result_index", [
    ([episode("one")], [], 0),
    ([ValueError("a"), ValueError("b"), episode("three")], [1.0, 2.0], 2),
    ([ValueError("a"), episode("two")], [1.0], 1),
])
def test_episode_retries_after_value_errors(ops, script, sleeps, result_index):
    ops.extract_script = list(script)
    assert ex._extract_generic_episode(LLM, CELL) is script[result_index]
    assert ops.sleeps == sleeps and all(type(s) is float for s in ops.sleeps)
    assert ops.extractors == [{"llm": LLM}] * (result_index + 1)
    assert ops.extract_calls == [(CELL, {"sender_id": None})] * (result_index + 1)


def test_three_value_errors_raise_the_last_after_waiting(ops):
    errors = [ValueError("a"), ValueError("b"), UnicodeDecodeError("utf-8", b"\xff", 0, 1, "c")]
    ops.extract_script = list(errors)
    with pytest.raises(ValueError) as caught:
        ex._extract_generic_episode(LLM, CELL)
    assert caught.value is errors[2]
    assert ops.sleeps == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("error", [TypeError("t"), RuntimeError("r"), KeyError("k")])
def test_other_errors_leave_at_once(ops, error):
    ops.extract_script = [error]
    with pytest.raises(type(error)):
        ex._extract_generic_episode(LLM, CELL)
    assert ops.sleeps == [] and len(ops.extract_calls) == 1


def test_attempts_are_read_at_call_time(ops, monkeypatch):
    monkeypatch.setattr(ex, "_EPISODE_ATTEMPTS", 1)
    ops.extract_script = [ValueError("only")]
    with pytest.raises(ValueError, match="only"):
        ex._extract_generic_episode(LLM, CELL)
    assert ops.sleeps == [1.0]
    monkeypatch.setattr(ex, "_EPISODE_ATTEMPTS", 0)
    with pytest.raises(ValueError, match="_EPISODE_ATTEMPTS must be at least 1, got 0"):
        ex._extract_generic_episode(LLM, CELL)


SPANISH = "El viaje con la familia para la playa y la casa"  # 6 matches
GERMAN = "Der Plan und die Reise, das Hotel und der Zug"


@pytest.mark.parametrize("first, retry, kept", [
    (episode(SPANISH), episode("The family trip to the beach.", "Trip"), "retry"),
    (episode(GERMAN), episode("", "Empty"), "first"),
    (episode(SPANISH), episode(GERMAN), "first"),
    (episode(SPANISH), SimpleNamespace(subject="no episode"), "first"),
    (episode("la la la la, four only"), None, "first"),
    (episode(""), None, "first"),
    (SimpleNamespace(subject="no episode at all"), None, "first"),
])
def test_english_retry(ops, first, retry, kept):
    from korvel_algo.user_memory.prompts.en.episode import DEFAULT_CUSTOM_INSTRUCTIONS

    ops.extract_script = [first] + ([retry] if retry is not None else [])
    result = ex._extract_generic_episode(LLM, CELL)
    assert result is (retry if kept == "retry" else first)
    if retry is None:
        assert len(ops.extract_calls) == 1
    else:
        assert ops.extract_calls[1] == (CELL, {"sender_id": None,
                                               "custom_instructions": DEFAULT_CUSTOM_INSTRUCTIONS + ex._EN_RETRY_INSTRUCTIONS})
        assert ops.extractors == [{"llm": LLM}] * 2
    assert ops.sleeps == []


@pytest.mark.parametrize("result, error", [
    (raising("episode", KeyError("k")), KeyError),
    (raising("episode", RuntimeError("r")), RuntimeError),
])
def test_errors_reading_the_result_are_passed_on(ops, result, error):
    ops.extract_script = [result]
    with pytest.raises(error):
        ex._extract_generic_episode(LLM, CELL)
    assert len(ops.extract_calls) == 1


@pytest.mark.parametrize("installed", [None, "without the name"])
def test_english_retry_imports_its_instructions_as_an_import_statement(conn, faiss, ops, monkeypatch, installed):
    """A module blocked in sys.modules (None), or one without the name, fails as `from ... import` does,
    and the error ends the run."""
    name = "korvel_algo.user_memory.prompts.en.episode"
    monkeypatch.setitem(sys.modules, name, None if installed is None else types.ModuleType(name))
    ops.extract_script = [episode(SPANISH)] * 2
    with pytest.raises(ImportError):
        ex._extract_generic_episode(LLM, CELL)
    with pytest.raises(ImportError):
        run(conn, faiss)
    assert len(ops.extract_calls) == 2 and rows(conn) == []


def test_english_retry_is_not_guarded(ops):
    ops.extract_script = [episode(SPANISH), ValueError("retry failed")]
    with pytest.raises(ValueError, match="retry failed"):
        ex._extract_generic_episode(LLM, CELL)
    assert ops.sleeps == []


# ---- episode storing --------------------------------------------------------------------------

def store(conn, faiss, ep, who="Alice", cell_idx=0, session_id="s1", session_date="2024-05-01"):
    return ex._store_episode(conn, faiss, ep, who, cell_idx, session_id, session_date)


@pytest.mark.parametrize("ep", [episode(""), episode(None), SimpleNamespace(subject="t"), episode(0)])
def test_empty_episode_stores_nothing(conn, faiss, ops, ep):
    assert store(conn, faiss, ep) is False
    assert rows(conn) == [] and ops.embed_calls == [] and faiss.index.ntotal == 0


@pytest.mark.parametrize("text, subject, title", [
    ("a" * 60, "", "a" * 60), ("a" * 61, "", "a" * 60), ("é" * 61, None, "é" * 60),
    ("any text", "Trip planning", "Trip planning"), ("any text", 42, "42"),
])
def test_title(conn, faiss, ops, text, subject, title):
    assert store(conn, faiss, episode(text, subject)) is True
    assert rows(conn)[0]["title"] == title


def test_row_and_vector_for_two_speakers(conn, faiss, ops):
    ep = episode("We planned the trip.", "Trip")
    before = time.time()
    assert store(conn, faiss, ep, "Alice", 3) is True
    assert store(conn, faiss, ep, "Bob", 3) is True
    alice, bob = rows(conn)
    digest = hashlib.sha256(b"We planned the trip.").hexdigest()[:32]
    for row, who in ((alice, "Alice"), (bob, "Bob")):
        assert row["subject"] == row["speaker"] == who
        assert (row["title"], row["content"], row["content_hash"]) == ("Trip", "We planned the trip.", digest)
        assert (row["cell_idx"], row["session_id"], row["session_date"]) == (3, "s1", "2024-05-01")
        assert row["embedding_id"] == db.EMBED_PREFIX_EPISODE + row["id"]
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", row["created_at"])
        stamp = dt.datetime.strptime(row["created_at"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc)
        assert before - 1 <= stamp.timestamp() <= time.time()
    assert ops.embed_calls == [["We planned the trip."]] * 2
    assert faiss.index.ntotal == 2
    hits = faiss.search_vec(real_embed(["We planned the trip."]), 2, prefix=db.EMBED_PREFIX_EPISODE)
    assert sorted(h[0] for h in hits) == [alice["embedding_id"], bob["embedding_id"]]


def test_duplicate_stores_nothing(conn, faiss, ops):
    assert store(conn, faiss, episode("first text", "First")) is True
    first = rows(conn)
    assert store(conn, faiss, episode("other text", "Other")) is False
    assert rows(conn) == first and len(ops.embed_calls) == 1 and faiss.index.ntotal == 1


def similarity(faiss, row):
    """The score of the row's vector against its stored text's embedding (1.0 when the vector is
    that text's); None when the index holds no vector under the row's embedding id."""
    hits = faiss.search_vec(real_embed([row["content"]]), 1, allowed_ids=[row["embedding_id"] or -1])
    return hits[0][1] if hits else None


@pytest.mark.parametrize("update, drop_vector", [
    (None, True),                                   # the index was not saved after the row
    ("UPDATE episodes SET embedding_id = NULL", True),   # the id was never recorded
    ("UPDATE episodes SET embedding_id = NULL", False),  # nor was it, though the vector went in
    ("UPDATE episodes SET embedding_id = 777", True),    # the row names an id of its own
], ids=["vector_lost", "no_id_no_vector", "no_id", "own_id"])
def test_a_duplicate_gives_the_stored_row_back_its_vector(conn, faiss, ops, update, drop_vector):
    assert store(conn, faiss, episode("first text", "First")) is True
    (row,) = rows(conn)
    if update:
        conn.execute(update)
        conn.commit()
    if drop_vector:
        faiss.remove([row["embedding_id"]])
    expected_id = rows(conn)[0]["embedding_id"] or row["embedding_id"]

    # A repair is no new episode; the stored text is embedded, not the new extract.
    assert store(conn, faiss, episode("other text", "Other")) is False
    (repaired,) = rows(conn)
    assert repaired == {**row, "embedding_id": expected_id}
    assert ops.embed_calls == [["first text"]] * 2
    assert faiss.index.ntotal == 1 and similarity(faiss, repaired) == pytest.approx(1.0)

    assert store(conn, faiss, episode("other text", "Other")) is False  # complete now: nothing more
    assert len(ops.embed_calls) == 2 and rows(conn) == [repaired]


def test_a_row_whose_store_failed_and_stayed_is_completed_by_the_next_store(conn, faiss, ops, monkeypatch):
    """The embedder failed, and so did taking the row back: the row stayed without its vector."""
    def refuse_delete(*args):
        raise sqlite3.OperationalError("database is locked")

    monkeypatch.setattr(ex, "embed", fail_embed)
    monkeypatch.setattr(db, "delete_episode", refuse_delete)
    with pytest.raises(ConnectionError):
        store(conn, faiss, episode("first text"))
    (row,) = rows(conn)
    assert row["embedding_id"] is None and faiss.index.ntotal == 0

    monkeypatch.setattr(ex, "embed", ops.embed)
    assert store(conn, faiss, episode("first text")) is False
    (row,) = rows(conn)
    assert row["embedding_id"] == db.EMBED_PREFIX_EPISODE + row["id"]
    assert similarity(faiss, row) == pytest.approx(1.0)


def test_a_repair_that_fails_leaves_the_row_as_it_was(conn, faiss, ops, monkeypatch):
    assert store(conn, faiss, episode("text")) is True
    (row,) = rows(conn)
    faiss.remove([row["embedding_id"]])
    monkeypatch.setattr(ex, "embed", fail_embed)
    with pytest.raises(ConnectionError):
        store(conn, faiss, episode("text"))
    assert rows(conn) == [row] and faiss.index.ntotal == 0
    assert not ex._WRITE_LOCK.locked() and not conn.in_transaction


def test_no_embedding_available_still_records_the_id(conn, faiss, ops, monkeypatch):
    monkeypatch.setattr(ex, "embed", lambda texts: np.zeros((0, faiss.index.d), np.float32))
    assert store(conn, faiss, episode("text")) is True
    row = rows(conn)[0]
    assert row["embedding_id"] == db.EMBED_PREFIX_EPISODE + row["id"] and faiss.index.ntotal == 0


class RecordingIndex:
    """A vector index that notes whether the write lock was held at each add, and may fail; it
    hands on whatever else it is asked."""

    def __init__(self, inner, fail=None):
        self.inner, self.fail, self.locked_at_add = inner, fail, []

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def add_embedded(self, ids, vecs):
        self.locked_at_add.append(ex._WRITE_LOCK.locked())
        if self.fail:
            raise self.fail
        self.inner.add_embedded(ids, vecs)


def test_lock_is_held_for_writes_only(conn, faiss, monkeypatch):
    locked_at_embed = []

    def embed(texts):
        locked_at_embed.append(ex._WRITE_LOCK.locked())
        return real_embed(texts)

    monkeypatch.setattr(ex, "embed", embed)
    index = RecordingIndex(faiss)
    assert store(conn, index, episode("text")) is True
    assert locked_at_embed == [False] and index.locked_at_add == [True]
    faiss.remove([rows(conn)[0]["embedding_id"]])
    assert store(conn, index, episode("text")) is False  # the repair keeps to the same rule
    assert locked_at_embed == [False] * 2 and index.locked_at_add == [True] * 2
    assert not ex._WRITE_LOCK.locked()


@pytest.mark.parametrize("replace", [LockProxy, recording_lock], ids=["proxy", "subclass"])
def test_a_replaced_write_lock_is_taken_through_its_with(conn, faiss, ops, monkeypatch, replace):
    lock = replace(ex._WRITE_LOCK)
    monkeypatch.setattr(ex, "_WRITE_LOCK", lock)
    assert store(conn, faiss, episode("text")) is True
    assert lock.calls == ["__enter__", "__exit__"] * 2 and not ex._WRITE_LOCK.locked()


def fail_embed(texts):
    raise ConnectionError("embedder down")


def refuse_embedding_id(conn):
    conn.execute("CREATE TRIGGER refuse_id BEFORE UPDATE OF embedding_id ON episodes"
                 " BEGIN SELECT RAISE(ABORT, 'no id'); END")
    conn.commit()


@pytest.mark.parametrize("break_it, error", [
    (lambda conn, faiss, mp: mp.setattr(ex, "embed", fail_embed), ConnectionError),
    (lambda conn, faiss, mp: RecordingIndex(faiss, MemoryError("full")), MemoryError),
    (lambda conn, faiss, mp: refuse_embedding_id(conn), sqlite3.IntegrityError),
])
def test_a_failed_second_phase_takes_the_row_back(conn, faiss, ops, monkeypatch, break_it, error):
    """A row without its vector could never be completed (a later store stops at the duplicate),
    so the failed store removes it and its vector, and the next store writes the episode whole."""
    index = break_it(conn, faiss, monkeypatch) or faiss
    with pytest.raises(error):
        store(conn, index, episode("text"))
    assert rows(conn) == [] and faiss.index.ntotal == 0
    assert not ex._WRITE_LOCK.locked() and not conn.in_transaction

    monkeypatch.setattr(ex, "embed", ops.embed)
    conn.execute("DROP TRIGGER IF EXISTS refuse_id")
    conn.commit()
    assert store(conn, faiss, episode("text")) is True
    (row,) = rows(conn)
    assert row["embedding_id"] == db.EMBED_PREFIX_EPISODE + row["id"] and faiss.index.ntotal == 1


def test_an_embedding_id_that_cannot_be_formed_leaves_no_row(conn, faiss, ops, monkeypatch):
    monkeypatch.setattr(db, "EMBED_PREFIX_EPISODE", "5000000000")
    with pytest.raises(TypeError):
        store(conn, faiss, episode("text"))
    assert rows(conn) == [] and ops.embed_calls == [] and faiss.index.ntotal == 0
    assert not ex._WRITE_LOCK.locked() and not conn.in_transaction


@pytest.mark.parametrize("ep", [raising("episode", RuntimeError("broken")),
                                raising("subject", RuntimeError("broken"), episode="text")])
def test_errors_reading_the_episode_record_reach_the_caller(conn, faiss, ops, ep):
    with pytest.raises(RuntimeError, match="broken"):
        store(conn, faiss, ep)
    assert rows(conn) == [] and ops.embed_calls == [] and faiss.index.ntotal == 0
    assert not ex._WRITE_LOCK.locked() and not conn.in_transaction


def test_insert_failure_rolls_back_and_releases_the_lock(conn, faiss, ops):
    refuse_insert(conn)
    with pytest.raises(sqlite3.IntegrityError, match="refused"):
        store(conn, faiss, episode("text"))
    assert rows(conn) == [] and ops.embed_calls == []
    assert not ex._WRITE_LOCK.locked() and not conn.in_transaction


def refuse_insert(conn):
    conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON episodes BEGIN SELECT RAISE(ABORT, 'refused'); END")
    conn.commit()


@pytest.mark.parametrize("scope", ["_WRITE_LOCK", "tx"])
@pytest.mark.parametrize("refuse", [refuse_insert, refuse_embedding_id])
def test_a_write_scope_that_swallows_the_error_does_not_hide_it(conn, faiss, ops, monkeypatch, scope, refuse):
    """The failed write did not happen: the store takes back what it wrote and raises, as it does
    under the module's own scopes."""
    lock, scopes = ex._WRITE_LOCK, []
    if scope == "_WRITE_LOCK":
        scopes.append(SwallowingScope(lock))
        monkeypatch.setattr(ex, "_WRITE_LOCK", scopes[0])
    else:
        real_tx = db.tx
        monkeypatch.setattr(db, "tx", lambda c: scopes.append(SwallowingScope(real_tx(c))) or scopes[-1])
    refuse(conn)
    with pytest.raises(sqlite3.IntegrityError):
        store(conn, faiss, episode("text"))
    assert [error for s in scopes for error in s.swallowed] == [sqlite3.IntegrityError]
    assert rows(conn) == [] and faiss.index.ntotal == 0
    assert not lock.locked() and not conn.in_transaction


def test_store_calls_through_the_module_names(faiss, ops, monkeypatch):
    events = []

    class Tx:
        def __init__(self, conn):
            events.append(("tx", conn))

        def __enter__(self):
            events.append(("enter", ex._WRITE_LOCK.locked()))

        def __exit__(self, *exc):
            events.append(("exit", exc[0]))

    def upsert_episode(*args, **kw):
        events.append(("upsert", args, list(kw.items())))
        return 42

    fake_db = SimpleNamespace(tx=Tx, upsert_episode=upsert_episode, EMBED_PREFIX_EPISODE=100,
                              set_episode_embedding=lambda *a: events.append(("set", a)))
    monkeypatch.setattr(ex, "db", fake_db)
    monkeypatch.setattr(ex, "_now_iso", lambda: "NOW")
    index = RecordingIndex(faiss)
    assert ex._store_episode("CONN", index, episode("body", ""), "Ann", 7, "sid", "sdate") is True
    assert events == [
        ("tx", "CONN"), ("enter", True),
        ("upsert", ("CONN",), [("title", "body"), ("content", "body"), ("subject", "Ann"), ("speaker", "Ann"),
                               ("cell_idx", 7), ("session_id", "sid"), ("session_date", "sdate"),
                               ("created_at", "NOW"), ("content_hash", hashlib.sha256(b"body").hexdigest()[:32])]),
        ("exit", None), ("tx", "CONN"), ("enter", True), ("set", ("CONN", 42, 142)), ("exit", None)]
    assert faiss.index.ntotal == 1 and faiss.search_vec(real_embed(["body"]), 1)[0][0] == 142


def test_now_iso_is_utc():
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    stamp = dt.datetime.strptime(ex._now_iso(), "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=dt.timezone.utc)
    assert before <= stamp <= dt.datetime.now(dt.timezone.utc)


# ---- the write lock ----------------------------------------------------------------------------

def test_write_lock_behaves_like_the_hosts_lock():
    lock = ex._WRITE_LOCK
    assert lock.acquire() is True and lock.locked()
    assert lock.acquire(False) is False
    assert lock.acquire(timeout=0.01) is False
    worker = threading.Thread(target=lock.release)  # any thread may release, as with threading.Lock
    worker.start()
    worker.join()
    assert not lock.locked()
    with pytest.raises(RuntimeError, match="release unlocked lock"):
        lock.release()
    with pytest.raises(ValueError, match="non-blocking"):
        lock.acquire(False, 1)
    with pytest.raises(ValueError, match="non-negative"):
        lock.acquire(timeout=-2)
    with lock:
        assert lock.locked()
    assert not lock.locked()


@pytest.mark.parametrize("timeout, error, message", [
    (float("nan"), ValueError, "NaN"), (1e300, OverflowError, "too large"), (float("inf"), OverflowError, "too large"),
])
def test_write_lock_refuses_timeouts_the_host_refuses(timeout, error, message):
    lock = ex._WRITE_LOCK
    assert lock.acquire()
    try:
        with pytest.raises(error, match=message):
            lock.acquire(timeout=timeout)
    finally:
        lock.release()
    assert not lock.locked()


def test_write_lock_waits_out_the_longest_timeout():
    lock = ex._WRITE_LOCK
    assert lock.acquire()
    got = []
    waiter = threading.Thread(target=lambda: got.append(lock.acquire(timeout=threading.TIMEOUT_MAX)))
    waiter.start()
    _sleep(0.05)  # lets the waiter start waiting; it must not give up before the release
    lock.release()
    waiter.join()
    assert got == [True]
    lock.release()


def test_a_replaced_lock_is_taken_through_its_with_protocol(conn, faiss, ops, monkeypatch):
    taken = []

    class Lock:
        def __enter__(self):
            taken.append("in")

        def __exit__(self, *exc):
            taken.append("out")

    monkeypatch.setattr(ex, "_WRITE_LOCK", Lock())
    assert store(conn, faiss, episode("text")) is True
    assert taken == ["in", "out", "in", "out"]


def test_python_threads_waiting_on_the_lock_do_not_block_its_holder(conn, faiss, ops, monkeypatch):
    """A holder that needs the interpreter while others wait on the lock must go on."""
    stop = threading.Event()

    def contender():
        while not stop.is_set():
            with ex._WRITE_LOCK:
                pass

    threads = [threading.Thread(target=contender) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for i in range(30):
            assert store(conn, faiss, episode(f"text {i}"), cell_idx=i) is True
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert len(rows(conn)) == 30 and faiss.index.ntotal == 30


# ---- the run ------------------------------------------------------------------------------------

def run(conn, faiss, turns=TURNS, **kw):
    kw.setdefault("llm", LLM)
    return ex.run_korvel_extractors(conn, faiss, "s1", "2024-05-01", turns, **kw)


@pytest.mark.parametrize("turns", [[], [{"content": ""}], [{"content": "[Shared image: x]", "speaker": "A"}]])
def test_no_messages_gives_an_empty_record(conn, faiss, ops, monkeypatch, turns):
    monkeypatch.setattr(ex, "ProviderLLMClient", lambda **kw: pytest.fail("no client may be built"))
    assert ex.run_korvel_extractors(conn, faiss, "s1", "2024-05-01", turns) == {}
    assert ops.detect_calls == [] and rows(conn) == []


def test_builds_a_text_client_when_none_is_given(conn, faiss, ops, monkeypatch):
    built = []

    def client(**kw):
        built.append(kw)
        return "CLIENT"

    monkeypatch.setattr(ex, "ProviderLLMClient", client)
    assert ex.run_korvel_extractors(conn, faiss, "s1", "2024-05-01", TURNS, model="m-1") == {"episodes": 3, "cells": 1}
    assert built == [{"model": "m-1"}]
    assert ops.detect_calls[0][1]["llm"] == "CLIENT" and ops.extractors == [{"llm": "CLIENT"}]


def test_detection_arguments_and_counts(conn, faiss, ops, monkeypatch):
    monkeypatch.setattr(ex, "_BOUNDARY_MSG_LIMIT", 7)
    assert run(conn, faiss) == {"episodes": 3, "cells": 1}
    (items, kw), = ops.detect_calls
    assert kw == {"llm": LLM, "is_final": False, "hard_token_limit": 65536, "hard_msg_limit": 7}
    assert [m.id for m in items] == ["s1-0", "s1-1", "s1-2"]
    assert [r["subject"] for r in rows(conn)] == ["Alice", "Bob", "assistant"]
    assert {r["session_date"] for r in rows(conn)} == {"2024-05-01"}
    assert ops.extract_calls[0][0].items == items


def split(*sizes, tail=0):
    """A detector result cutting the items into cells of the given sizes, then a tail."""
    def cut(items):
        cells, start = [], 0
        for size in sizes:
            cells.append(MemCell(items=items[start:start + size], timestamp=items[start].timestamp))
            start += size
        return SimpleNamespace(cells=cells, tail=items[start:start + tail])
    return cut


def empty_cells(items):
    return SimpleNamespace(cells=[MemCell(items=[], timestamp=0), SimpleNamespace(other=1),
                                  MemCell(items=items, timestamp=5)], tail=[])


def cell_items_raise(error):
    """A detector result whose one cell fails when its items are read."""
    return lambda items: SimpleNamespace(cells=[raising("items", error)], tail=[])


FOUR = [{"speaker": "A", "content": f"m{i}"} for i in range(4)]


@pytest.mark.parametrize("script, cells, detect_calls", [
    # cells and no tail: no final pass
    ([split(1, 2, 1)], [["s1-0"], ["s1-1", "s1-2"], ["s1-3"]], [False]),
    # a tail: the final pass's cells come after the first ones; its remainder is dropped
    ([split(1, tail=3), split(2, tail=1)], [["s1-0"], ["s1-1", "s1-2"]], [False, True]),
    # a tail and a final pass without cells: one cell of the whole tail
    ([split(2, tail=2), split(tail=2)], [["s1-0", "s1-1"], ["s1-2", "s1-3"]], [False, True]),
    # no cell and no tail: the session cell
    ([split()], [["s1-0", "s1-1", "s1-2", "s1-3"]], [False]),
    # both passes fail three times: one cell of everything
    ([ValueError] * 6, [["s1-0", "s1-1", "s1-2", "s1-3"]], [False] * 3 + [True] * 3),
    # value errors are retried, then success
    ([ValueError, ValueError, split(4)], [["s1-0", "s1-1", "s1-2", "s1-3"]], [False] * 3),
    # another error gives up at once
    ([RuntimeError, KeyError], [["s1-0", "s1-1", "s1-2", "s1-3"]], [False, True]),
    # cells without items are dropped
    ([empty_cells], [["s1-0", "s1-1", "s1-2", "s1-3"]], [False]),
    # a value error while reading the result is retried, another error gives up
    ([cell_items_raise(ValueError("v"))] * 6, [["s1-0", "s1-1", "s1-2", "s1-3"]], [False] * 3 + [True] * 3),
    ([cell_items_raise(RuntimeError("r"))] * 2, [["s1-0", "s1-1", "s1-2", "s1-3"]], [False, True]),
])
def test_detection_passes_and_fallbacks(conn, faiss, ops, script, cells, detect_calls):
    ops.detect_script = list(script)
    counts = run(conn, faiss, FOUR)
    assert [kw["is_final"] for _, kw in ops.detect_calls] == detect_calls
    assert [[m.id for m in cell.items] for cell, _ in ops.extract_calls] == cells
    assert counts == {"episodes": len(cells), "cells": len(cells)}
    assert [r["cell_idx"] for r in rows(conn)] == list(range(len(cells)))


def test_fallback_tail_cell_takes_the_first_tail_time(conn, faiss, ops):
    ops.detect_script = [ValueError] * 6
    run(conn, faiss, FOUR)
    cell = ops.extract_calls[0][0]
    assert cell.timestamp == cell.items[0].timestamp == ex._epoch_ms("2024-05-01")
    assert ops.detect_calls[3][0] is not ops.detect_calls[0][0]  # a fresh list per call


@pytest.mark.parametrize("step", [KeyboardInterrupt, cell_items_raise(KeyboardInterrupt())])
def test_interrupts_are_not_caught(conn, faiss, ops, step):
    ops.detect_script = [step]
    with pytest.raises(KeyboardInterrupt):
        run(conn, faiss)


@pytest.mark.parametrize("owner, stored", [
    (None, ["Alice", "Bob", "assistant"]), ("", ["Alice", "Bob", "assistant"]), ("Bob", ["Bob"]),
    ("bob", ["Alice"]), ("Carol", ["Alice"]),
])
def test_focus_speakers(conn, faiss, ops, owner, stored):
    assert run(conn, faiss, episode_owner=owner) == {"episodes": len(stored), "cells": 1}
    assert [r["subject"] for r in rows(conn)] == stored
    assert len(ops.extract_calls) == 1  # written once, stored per speaker


def test_without_speakers_nothing_is_stored(conn, faiss, ops):
    assert run(conn, faiss, [{"content": "hello"}], episode_owner="x") == {"episodes": 0, "cells": 1}
    assert rows(conn) == []


def test_episode_owner_must_be_text(conn, faiss, ops):
    with pytest.raises(TypeError, match="episode_owner must be a str or None, got int"):
        run(conn, faiss, episode_owner=5)


def test_failed_cells_are_counted_and_reported(conn, faiss, ops, capsys):
    long = "x" * 79 + "é" + "tail beyond eighty"
    ops.detect_script = [split(1, 1, 2)]
    ops.extract_script = [ValueError("a")] * 3 + [episode("ok")] + [TypeError(long)]
    assert run(conn, faiss, FOUR) == {"episodes": 1, "cells": 3, "failed_cells": 2}
    assert capsys.readouterr().out == ("[extract] skip cell 0 of s1: ValueError: a\n"
                                       f"[extract] skip cell 2 of s1: TypeError: {long[:80]}\n")
    assert [r["cell_idx"] for r in rows(conn)] == [1]


def test_skip_line_with_lone_surrogates(conn, faiss, ops, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    text = "x" * 79 + "\ud83d" + "cut here"
    ops.extract_script = [ValueError(text)] * 3
    assert run(conn, faiss, [{"content": "hi"}]) == {"episodes": 0, "cells": 1, "failed_cells": 1}
    assert out.getvalue() == f"[extract] skip cell 0 of s1: ValueError: {text[:80]}\n"


@pytest.mark.parametrize("owner, stored", [(None, ["Ann\ud83d", "Bob"]), ("Ann\ud83d", ["Ann\ud83d"])])
def test_lone_surrogates_in_speakers_and_owner(conn, faiss, ops, monkeypatch, owner, stored):
    turns = [{"speaker": "Ann\ud83d", "content": "hi \ud83d"}, {"speaker": "Bob", "content": "yo"}]
    calls = []
    monkeypatch.setattr(ex, "_store_episode", lambda *a: calls.append(a[3]) or True)
    assert run(conn, faiss, turns, episode_owner=owner) == {"episodes": len(stored), "cells": 1}
    assert calls == stored
    assert [m.content for m in ops.extract_calls[0][0].items] == ["hi \ud83d", "yo"]


def test_an_other_error_ends_the_run_after_earlier_cells(conn, faiss, ops):
    ops.detect_script = [split(1, 1, 2)]
    ops.extract_script = [episode("first"), LookupError("boom")]
    with pytest.raises(LookupError, match="boom"):
        run(conn, faiss, FOUR)
    assert [r["content"] for r in rows(conn)] == ["first"]


def test_run_reads_its_own_functions_at_call_time(conn, faiss, ops, monkeypatch):
    calls = []
    monkeypatch.setattr(ex, "_store_episode", lambda *a: calls.append(a) or len(calls) == 1)
    assert run(conn, faiss) == {"episodes": 1, "cells": 1}
    assert [a[3:] for a in calls] == [(w, 0, "s1", "2024-05-01") for w in ("Alice", "Bob", "assistant")]
    assert all(a[0] is conn and a[1] is faiss for a in calls)


def test_refuses_inside_a_running_event_loop(conn, faiss, ops):
    async def main():
        with pytest.raises(RuntimeError, match="event loop"):
            run(conn, faiss)
        with pytest.raises(RuntimeError, match="event loop"):
            ex._extract_generic_episode(LLM, CELL)

    asyncio.run(main())
    assert ops.detect_calls == [] and rows(conn) == []


def test_concurrent_runs_store_each_episode_once(conn, faiss, ops, monkeypatch):
    """Runs of the same sessions in several threads on one connection and one index."""
    ops.detect_script = []  # default: one cell per pass
    sessions = [(f"s{n}", [{"speaker": "Ann", "content": f"a{n}"}, {"speaker": "Ben", "content": f"b{n}"},
                           {"speaker": "Ann", "content": f"c{n}"}]) for n in range(4)]

    def slow_embed(texts):
        _sleep(0.0005)  # lets the threads interleave between the two write phases
        return real_embed(texts)

    counts, errors = [], []

    def worker():
        try:
            for sid, turns in sessions:
                counts.append(ex.run_korvel_extractors(conn, faiss, sid, "2024-01-01", turns, llm=LLM))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    monkeypatch.setattr(ex, "embed", slow_embed)
    threads = [threading.Thread(target=worker) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    stored = rows(conn)
    assert sorted((r["session_id"], r["subject"], r["cell_idx"]) for r in stored) == sorted(
        (sid, who, 0) for sid, _ in sessions for who in ("Ann", "Ben"))
    assert sum(c["episodes"] for c in counts) == len(stored) == 8
    assert all(r["embedding_id"] == db.EMBED_PREFIX_EPISODE + r["id"] for r in stored)
    assert faiss.index.ntotal == 8


def test_a_run_through_proxies_of_our_connection_and_index(conn, faiss, ops, proxy_of):
    wrapped, index = proxy_of(conn), proxy_of(faiss)
    assert run(wrapped, index) == {"episodes": 3, "cells": 1}
    assert len(rows(conn)) == 3 and faiss.index.ntotal == 3 and not conn.in_transaction
    # Each episode's two transactions run and commit on the proxy; its vector is added through it.
    assert wrapped.calls.count("commit") == 6 and set(wrapped.calls) == {"execute", "commit"}
    assert index.calls == ["add_embedded"] * 3
    # Run again: each stored row is looked up on the connection and its vector asked of the index...
    del index.calls[:]
    assert run(wrapped, index) == {"episodes": 0, "cells": 1}
    assert index.calls == ["search_vec"] * 3
    # ...and a lost vector is added again, after a second look under the lock.
    del index.calls[:]
    faiss.remove([r["embedding_id"] for r in rows(conn)])
    assert run(wrapped, index) == {"episodes": 0, "cells": 1}
    assert index.calls == ["search_vec", "search_vec", "add_embedded"] * 3
    assert faiss.index.ntotal == 3 and not conn.in_transaction


# ---- offline, with the local stand-ins ------------------------------------------------------------

@pytest.mark.parametrize("lang", ["en", "zh"])
def test_offline_run_with_the_stand_ins(conn, faiss, lang):
    from korvel_core.llm import korvel_prompts as kp

    kp.apply_language(lang)
    try:
        counts = ex.run_korvel_extractors(conn, faiss, "s1", "2024-05-01", TURNS)
    finally:
        kp.apply_language("en")
    assert counts == {"episodes": 3, "cells": 1}
    stored = rows(conn)
    assert {r["subject"] for r in stored} == {"Alice", "Bob", "assistant"}
    assert "Lisbon" in stored[0]["content"] and stored[0]["title"]
    assert faiss.index.ntotal == 3
    assert sorted(h[0] for h in db.fts_search_episodes(conn, "hotel", 5)) == [r["id"] for r in stored]


ARCHIVE = Path(__file__).resolve().parents[2] / "examples" / "data" / "chat_archive.json"


@pytest.mark.parametrize("saved_after", [None, 1], ids=["never_saved", "saved_after_one_session"])
def test_an_import_run_again_after_the_index_was_lost_gives_every_episode_its_vector(
        conn, tmp_path, monkeypatch, saved_after):
    """An import stopped before the index was saved, then run again with the index as its file
    holds it: the episodes are found stored, and each gets back the vector it lost."""
    sessions = parse_tree_archive(ARCHIVE.read_text(encoding="utf-8"))
    path = tmp_path / "vectors.faiss"

    def import_all(faiss):
        counts = []
        for n, session in enumerate(sessions):
            if n == saved_after:
                faiss.save()
            counts.append(ex.run_korvel_extractors(conn, faiss, session["session_id"], session["session_date"],
                                                   session["turns"]))
        return counts

    first = import_all(VectorStore(path))  # stopped here: never saved after the last session
    stored = rows(conn)
    assert sum(c["episodes"] for c in first) == len(stored) > len(sessions)

    embedded = []
    monkeypatch.setattr(ex, "embed", lambda texts: embedded.extend(texts) or real_embed(texts))
    faiss = VectorStore(path)
    lost = [r["content"] for r in stored if similarity(faiss, r) is None]
    assert lost
    again = import_all(faiss)
    assert again == [{"episodes": 0, "cells": c["cells"]} for c in first]
    assert rows(conn) == stored and embedded == lost
    assert faiss.index.ntotal == len(stored)
    assert [similarity(faiss, r) for r in stored] == pytest.approx([1.0] * len(stored))


class ScriptedClient:
    """A chat client whose replies are given in advance; it records the prompts."""

    def __init__(self, *replies):
        self.replies, self.prompts = list(replies), []

    async def chat(self, messages, **kw):
        from korvel_algo.llm.types import ChatResponse

        self.prompts.append(messages[-1].content)
        return ChatResponse(content=self.replies.pop(0), model="m")


@pytest.mark.parametrize("replies, final, msg_limit, cells, tail", [
    (['{"boundaries": [2, 4]}'], False, 500, [[0, 1], [2, 3]], [4, 5]),
    (['{"boundaries": [2, 4]}'], True, 500, [[0, 1], [2, 3], [4, 5]], []),
    (['{"boundaries": [0, 9, 4, 4, 2]}'], True, 500, [[0, 1], [2, 3], [4, 5]], []),
    (['{"boundaries": []}', '{"boundaries": [1]}'], False, 4, [[0, 1, 2, 3], [4]], [5]),
    (['{"boundaries": []}'] * 3, True, 2, [[0, 1], [2, 3], [4, 5]], []),
])
def test_stand_in_detector_covers_the_input_once(replies, final, msg_limit, cells, tail):
    from korvel_algo.boundary import detect_boundaries

    items = ex.to_memcell([{"content": f"m{i}", "speaker": "A"} for i in range(6)], None).items
    client = ScriptedClient(*replies)
    result = asyncio.run(detect_boundaries(items, llm=client, is_final=final, hard_token_limit=65536,
                                           hard_msg_limit=msg_limit))
    number = {m.id: i for i, m in enumerate(items)}
    assert [[number[m.id] for m in c.items] for c in result.cells] == cells
    assert [number[m.id] for m in result.tail] == tail
    assert [c.timestamp for c in result.cells] == [c.items[0].timestamp for c in result.cells]
    assert "[0] A: m0" in client.prompts[0]


def test_stand_in_operators_refuse_replies_without_json():
    from korvel_algo.boundary import detect_boundaries
    from korvel_algo.user_memory import EpisodeExtractor

    cell = ex.to_memcell([{"content": "hi", "speaker": "A"}], None)
    with pytest.raises(ValueError):
        asyncio.run(detect_boundaries(cell.items, llm=ScriptedClient("no json here")))
    with pytest.raises(ValueError):
        asyncio.run(detect_boundaries(cell.items, llm=ScriptedClient('{"boundaries": ["3"]}')))
    with pytest.raises(ValueError):
        asyncio.run(EpisodeExtractor(llm=ScriptedClient("sorry")).aextract(cell))
    client = ScriptedClient('{"title": "Greeting", "content": "A said hi."}')
    result = asyncio.run(EpisodeExtractor(llm=client).aextract(cell, custom_instructions="CUSTOM"))
    assert (result.episode, result.subject) == ("A said hi.", "Greeting")
    assert "CUSTOM" in client.prompts[0] and "A: hi" in client.prompts[0]
