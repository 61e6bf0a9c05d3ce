"""korvel_core.conversation.iterative as the host calls it: hybrid episode recall on a real store,
the decider's evidence text and reply parsing, the decider call with its retries and waits, and
the round loop with its result records and trace."""

from __future__ import annotations

import functools
import json
import operator
import re
import sqlite3
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from host_proxies import LockProxy, Proxy, SwallowingScope, recording_lock
from korvel_core.config import RetrievalConfig
from korvel_core.conversation import iterative as it
from korvel_core.conversation.models import Candidate, RetrievalDebug, RetrievalResult
from korvel_core.store import VectorStore
from korvel_core.store import sqlite as db
from korvel_core.store.vector_store import EMBED_DIM
from number_texts import host_int, spaced, text_id
from pending_signal import SLOW_QUESTION, fill_slowly_searched, interrupted

P = db.EMBED_PREFIX_EPISODE


def basis(*weights):
    """A vector of EMBED_DIM floats whose first components are `weights`."""
    v = np.zeros(EMBED_DIM, dtype=np.float32)
    v[: len(weights)] = weights
    return v


def term(rank):
    return 1.0 / (60 + rank + 1)


# ---- a small memory ---------------------------------------------------------------------------


class Memory:
    """A store with episodes, their vectors, and a query vector that the test chooses."""

    def __init__(self, conn):
        self.conn, self.faiss = conn, VectorStore()
        self.query_vec = basis(1.0)
        self.cells = 0  # one cell per episode, so that none is a duplicate of another

    def add(self, content, *, title="", subject="alice", speaker=None, session="s1", day="2024-05-01", vec=None):
        self.cells += 1
        with db.tx(self.conn):
            eid = db.upsert_episode(self.conn, title=title, content=content, subject=subject, session_id=session,
                                    session_date=day, created_at="2024-05-01T00:00:00Z",
                                    content_hash=f"h{content}", speaker=speaker, cell_idx=self.cells)
        if vec is not None:
            self.faiss.add_embedded([P + eid], np.asarray([vec], dtype=np.float32))
            with db.tx(self.conn):
                db.set_episode_embedding(self.conn, eid, P + eid)
        return eid


@pytest.fixture
def memory(conn, monkeypatch):
    m = Memory(conn)
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return m.query_vec.reshape(1, -1)

    monkeypatch.setattr(it, "embed", embed)
    m.embed_calls = calls
    return m


@pytest.fixture
def lisbon(memory):
    """Three episodes: a found by vector and keyword, b by vector only, c by keyword only."""
    m = memory
    m.a = m.add("Trip to Lisbon with my sister in June", title="Lisbon trip", vec=basis(0.9, 0.1), session="s1")
    m.b = m.add("We booked flights and a hotel", title="", subject="bob", speaker="bob", vec=basis(0.8), session="s2")
    m.c = m.add("Lisbon has seven hills", title="Hills", session="s3")
    return m


def store_with(**replaced):
    """The store module's names with some replaced, as a stand-in for `db`."""
    return SimpleNamespace(**{**{n: getattr(db, n) for n in dir(db) if not n.startswith("__")}, **replaced})


class Spy:
    """Stands for `db` or the vector index: passes every call on and records it as (name, whether
    the store's READ_LOCK was held by the calling thread, arguments after the first, keywords)."""

    def __init__(self, target, log, names):
        self._target = target
        for name in names:
            setattr(self, name, self._wrap(target, name, log))

    @staticmethod
    def _wrap(target, name, log):
        def call(*args, **kwargs):
            log.append((name, db.READ_LOCK._is_owned(), args[1:], kwargs))
            return getattr(target, name)(*args, **kwargs)
        return call

    def __getattr__(self, name):
        return getattr(self._target, name)


# ---- _recall_episodes -------------------------------------------------------------------------


def test_recall_fuses_vector_hits_first_and_fills_every_field(lisbon):
    m = lisbon
    hits = it._recall_episodes(m.conn, m.faiss, "Lisbon sister", 10, owner="", pool=10)
    assert [h.id for h in hits] == [m.a, m.b, m.c]
    a, b, c = hits
    assert a.rrf == pytest.approx(term(0) + term(0)) and a.vec == pytest.approx(0.9) and a.bm25 > 0
    assert b.rrf == term(1) and b.bm25 == 0.0 and b.vec == pytest.approx(0.8)
    assert c.rrf == term(1) and c.vec == 0.0 and c.bm25 > 0
    assert isinstance(a, Candidate) and type(a.id) is int
    assert (a.source, a.text, a.session_id, a.subject, a.speaker, a.valid_at) == (
        "episode", "Trip to Lisbon with my sister in June", "s1", "Lisbon trip", "alice", "2024-05-01")
    assert (b.subject, b.speaker) == ("bob", "bob")  # an empty title gives the subject column


def test_recall_equal_scores_put_the_vector_hit_first(memory):
    m = memory
    by_keyword = m.add("Porto wine cellars", title="Porto")
    by_vector = m.add("Something else entirely", vec=basis(1.0))
    hits = it._recall_episodes(m.conn, m.faiss, "Porto", 5, owner="", pool=5)
    assert [(h.id, h.rrf) for h in hits] == [(by_vector, term(0)), (by_keyword, term(0))]


@pytest.mark.parametrize("query", ["", "   ", "\t\n"])
def test_recall_blank_query_embeds_nothing(lisbon, query):
    assert it._recall_episodes(lisbon.conn, lisbon.faiss, query, 5, owner="", pool=5) == []
    assert lisbon.embed_calls == []


def test_recall_owner_without_vectors_gets_keyword_hits_only(lisbon):
    m = lisbon
    m.add("Lisbon again, from carol", subject="carol", session="s9")
    hits = it._recall_episodes(m.conn, m.faiss, "Lisbon", 5, owner="carol", pool=5)
    assert [(h.speaker, h.vec) for h in hits] == [("carol", 0.0)]
    assert m.embed_calls == []


@pytest.mark.parametrize(
    "owner, k, pool, calls",
    [
        ("", 3, 10, [("fts_search_episodes", True, ("Lisbon", 10, "")), ("search_vec", False, (10, {"prefix": P})),
                     ("get_episodes", True, ())]),
        ("", 10, 5, [("fts_search_episodes", True, ("Lisbon", 10, "")), ("search_vec", False, (10, {"prefix": P})),
                     ("get_episodes", True, ())]),
        ("bob", 3, 4, [("fts_search_episodes", True, ("Lisbon", 4, "bob")), ("episode_embedding_ids", True, ("bob",)),
                       ("search_vec", False, (4, {"allowed_ids": "bob's vector ids"})), ("get_episodes", True, ())]),
    ],
)
def test_recall_calls_the_store_in_order_with_the_lock_around_reads(lisbon, monkeypatch, owner, k, pool, calls):
    m, log = lisbon, []
    monkeypatch.setattr(it, "db", Spy(db, log, ["fts_search_episodes", "episode_embedding_ids", "get_episodes"]))
    it._recall_episodes(m.conn, Spy(m.faiss, log, ["search_vec"]), "Lisbon", k, owner=owner, pool=pool)

    def shown(name, locked, args, kwargs):
        if name == "search_vec":
            if "allowed_ids" in kwargs:
                assert list(kwargs["allowed_ids"]) == [P + m.b]
                kwargs = {"allowed_ids": "bob's vector ids"}
            return name, locked, (args[0], kwargs)
        return name, locked, () if name == "get_episodes" else args

    assert [shown(*entry) for entry in log] == calls
    assert not db.READ_LOCK._is_owned()


def test_recall_k_zero_and_nothing_found(lisbon, monkeypatch):
    m, log = lisbon, []
    assert it._recall_episodes(m.conn, m.faiss, "Lisbon", 0, owner="", pool=5) == []
    monkeypatch.setattr(it, "db", Spy(db, log, ["fts_search_episodes", "get_episodes"]))
    assert it._recall_episodes(m.conn, VectorStore(), "zebra", 5, owner="", pool=5) == []
    assert [name for name, *_ in log] == ["fts_search_episodes"]  # nothing found: no row read


def test_recall_an_episode_deleted_between_search_and_read_is_left_out(lisbon, monkeypatch):
    m = lisbon

    def get_episodes(conn, ids):
        with db.tx(conn):
            db.delete_episode(conn, m.b)
        return db.get_episodes(conn, ids)

    monkeypatch.setattr(it, "db", store_with(get_episodes=get_episodes))
    assert [h.id for h in it._recall_episodes(m.conn, m.faiss, "Lisbon sister", 3, owner="", pool=3)] == [m.a, m.c]


@pytest.mark.parametrize("where", ["embed", "search_vec", "get_episodes", "fts_search_episodes"])
def test_recall_errors_propagate_and_release_the_lock(lisbon, monkeypatch, where):
    m = lisbon

    def boom(*args, **kwargs):
        raise LookupError(where)

    faiss = m.faiss
    if where == "embed":
        monkeypatch.setattr(it, "embed", boom)
    elif where == "search_vec":
        faiss = SimpleNamespace(search_vec=boom)
    else:
        monkeypatch.setattr(it, "db", store_with(**{where: boom}))
    with pytest.raises(LookupError, match=where):
        it._recall_episodes(m.conn, faiss, "Lisbon", 3, owner="", pool=3)
    assert not db.READ_LOCK._is_owned()


def test_recall_waits_for_the_lock_held_by_another_thread(lisbon):
    m, done, result = lisbon, threading.Event(), []
    db.READ_LOCK.acquire()
    try:
        worker = threading.Thread(target=lambda: (result.append(
            it._recall_episodes(m.conn, m.faiss, "Lisbon", 3, owner="", pool=3)), done.set()))
        worker.start()
        assert not done.wait(0.2)
    finally:
        db.READ_LOCK.release()
    worker.join(5)
    assert [h.id for h in result[0]] == [m.a, m.b, m.c]


def test_recall_on_a_plain_sqlite3_connection(lisbon, tmp_path):
    m = lisbon
    plain = sqlite3.connect(str(tmp_path / "mem.db"))
    try:
        hits = it._recall_episodes(plain, m.faiss, "Lisbon sister", 10, owner="", pool=10)
    finally:
        plain.close()
    assert [(h.id, h.subject) for h in hits] == [(m.a, "Lisbon trip"), (m.b, "bob"), (m.c, "Hills")]


def test_recall_through_a_replaced_store_and_record(lisbon, monkeypatch):
    m = lisbon
    rows = {7: {"id": 7, "content": "seven", "session_id": "s7", "title": "", "subject": "zed", "speaker": "zed",
                "session_date": "2024-01-07"}}
    fake = SimpleNamespace(
        READ_LOCK=threading.RLock(), EMBED_PREFIX_EPISODE=1000,
        fts_search_episodes=lambda conn, q, k, owner: [(7, 2.5)],
        episode_embedding_ids=lambda conn, owner: [],
        get_episodes=lambda conn, ids: [rows[i] for i in ids if i in rows])
    made = []
    monkeypatch.setattr(it, "db", fake)
    monkeypatch.setattr(it, "Candidate", lambda **kw: made.append(kw) or kw)
    faiss = SimpleNamespace(search_vec=lambda qvec, k, prefix=None, allowed_ids=None: [(1007, 0.5), (1008, 0.4)])
    hits = it._recall_episodes(None, faiss, "seven", 2, owner="", pool=2)
    assert hits == made == [{"source": "episode", "id": 7, "text": "seven", "rrf": term(0) * 2, "vec": 0.5,
                             "bm25": 2.5, "session_id": "s7", "subject": "zed", "speaker": "zed",
                             "valid_at": "2024-01-07"}]


def test_recall_reads_replaced_store_functions_and_constants(lisbon, monkeypatch):
    m, seen = lisbon, []

    def fts(conn, query, k, owner):
        seen.append((query, k, owner))
        return [(m.c, 9.0)]

    monkeypatch.setattr(db, "fts_search_episodes", fts)  # replaced on the store module itself
    monkeypatch.setattr(it, "RRF_K", 0)
    hits = it._recall_episodes(m.conn, m.faiss, "Lisbon", 5, owner="", pool=5)
    assert seen == [("Lisbon", 5, "")]
    assert [(h.id, h.rrf, h.bm25) for h in hits] == [(m.a, 1.0, 0.0), (m.c, 1.0, 9.0), (m.b, 0.5, 0.0)]


def test_recall_from_threads_sharing_one_connection(lisbon):
    m, results, errors = lisbon, [], []

    def work():
        try:
            for _ in range(20):
                results.append([h.id for h in it._recall_episodes(m.conn, m.faiss, "Lisbon", 3, owner="", pool=3)])
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and results == [[m.a, m.b, m.c]] * 80


@pytest.mark.parametrize("owner, statements", [("", ["execute", "execute"]), ("alice", ["execute"] * 3)])
def test_recall_through_proxies_of_our_connection_and_index(lisbon, proxy_of, owner, statements):
    m = lisbon
    conn, faiss = proxy_of(m.conn), proxy_of(m.faiss)
    direct = it._recall_episodes(m.conn, m.faiss, "Lisbon sister", 10, owner=owner, pool=10)
    assert it._recall_episodes(conn, faiss, "Lisbon sister", 10, owner=owner, pool=10) == direct
    assert conn.calls == statements and faiss.calls == ["search_vec"]


@pytest.mark.parametrize("replace", [LockProxy, recording_lock], ids=["proxy", "subclass"])
def test_recall_takes_a_replaced_read_lock_through_its_with(lisbon, monkeypatch, replace):
    m = lisbon
    lock = replace(db.READ_LOCK)
    monkeypatch.setattr(db, "READ_LOCK", lock)
    it._recall_episodes(m.conn, m.faiss, "Lisbon", 5, owner="", pool=5)
    assert lock.calls == ["__enter__", "__exit__", "__enter__", "__exit__"]


@pytest.mark.parametrize("where", ["fts_search_episodes", "get_episodes"])
def test_recall_raises_the_reads_error_under_a_lock_that_swallows_it(lisbon, monkeypatch, where):
    m = lisbon

    def boom(*args, **kwargs):
        raise LookupError(where)

    lock = SwallowingScope(db.READ_LOCK)
    monkeypatch.setattr(it, "db", store_with(READ_LOCK=lock, **{where: boom}))
    with pytest.raises(LookupError, match=where):
        it._recall_episodes(m.conn, m.faiss, "Lisbon", 3, owner="", pool=3)
    assert lock.swallowed == [LookupError] and not db.READ_LOCK._is_owned()


def test_recall_arguments():
    with pytest.raises(TypeError):
        it._recall_episodes(None, None, "q", 5)
    with pytest.raises(TypeError):
        it._recall_episodes(None, None, "q", 5, "", 5)
    assert (it.RRF_K, it._PREVIEW_CHARS) == (60, 400)


# ---- evidence text and reply parsing ----------------------------------------------------------


def hit(text="", subject=None, speaker=None, id=1, source="episode", session_id="s1", rrf=0.0):
    return Candidate(source=source, id=id, text=text, rrf=rrf, vec=0.0, bm25=0.0, session_id=session_id,
                     subject=subject, speaker=speaker, valid_at=None)


def test_key():
    assert it._key(hit(id=3)) == ("episode", 3) == it._key(hit(id=3, text="other"))
    assert it._key(hit(id=0, source="session")) != it._key(hit(id=0))


@pytest.mark.parametrize(
    "text, full, shown",
    [("x" * 1000, False, "x" * 400), ("x" * 1000, True, "x" * 1000), ("", False, ""), (None, True, ""),
     ("é" * 401, False, "é" * 400), ("\ud83d" * 401, False, "\ud83d" * 400)],
)
def test_text_for_decider(text, full, shown):
    assert it._text_for_decider(hit(text=text), full) == shown


@pytest.mark.parametrize(
    "subject, speaker, line",
    [("Trip", "bob", "  3: Trip - hello"), ("", "bob", "  3: bob - hello"), (None, None, "  3:  - hello")],
)
def test_line(subject, speaker, line):
    assert it._line(3, hit(text="hello", subject=subject, speaker=speaker), False) == line


def test_preview_length_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(it, "_PREVIEW_CHARS", 3)
    assert it._line(0, hit(text="abcdef", subject="T"), False) == "  0: T - abc"


def test_render_block():
    assert it._render_block("original question", [], False) == "[block: original question]"
    items = [(0, hit(text="a" * 500, subject="T")), (1, hit(text="b", speaker="bob"))]
    assert it._render_block("q", items, False) == "[block: q]\n  0: T - " + "a" * 400 + "\n  1: bob - b"
    with pytest.raises(TypeError):
        it._render_block("q", [[0, hit()]], False)
    with pytest.raises(ValueError):
        it._render_block("q", [(0, hit(), 1)], False)


@pytest.mark.parametrize(
    "text, objects",
    [('{"a":1}{"b":2}', ['{"a":1}', '{"b":2}']), ('} {"a":1}', ['{"a":1}']), ('{"a":{"b":{}}}', ['{"a":{"b":{}}}']),
     ('{"a":1', []), ('{"a":"}","b":1}', ['{"a":"}']), ('«{"é":1}»', ['{"é":1}'])],
)
def test_balanced_objects(text, objects):
    assert it._balanced_objects(text) == objects


@pytest.mark.parametrize(
    "reply, decision",
    [('Sure: {"core": [1], "next_queries": []} done.', {"core": [1], "next_queries": []}),
     ('{"core": [2], "why": "a } b"}', {"core": [2], "why": "a } b"}),
     ('{"core": [1]} then {"core": [2]}', {"core": [1]}),
     ('```json\n{"next_queries": ["q"], "n": 1.5, "x": null}\n```', {"next_queries": ["q"], "n": 1.5, "x": None}),
     ('{"q": "\\ud83d"}', {"q": "\ud83d"})],
)
def test_parse_decision(reply, decision):
    assert it._parse_decision(reply) == decision


@pytest.mark.parametrize("reply", ["[1, 2]", "no braces", "", None, "{bad}"])
def test_parse_decision_without_an_object(reply):
    with pytest.raises(ValueError, match="^no JSON object in decider reply$"):
        it._parse_decision(reply)


@pytest.mark.parametrize(
    "raw, n, taken",
    [([3, "1", " 2 ", True, 3, -1, "x", 2.0, "5"], 4, [3, 1, 2]), ("1", 4, []), (None, 4, []), (["-1"], 4, []),
     ((0, 1), 4, []), ([10**30, 0], 4, [0])],
)
def test_coerce_core_indices(raw, n, taken):
    assert it._coerce_core_indices(raw, n) == taken


@pytest.mark.parametrize("entry", ["--1", "²"])
def test_coerce_core_indices_refuses_digit_texts_int_refuses(entry):
    with pytest.raises(ValueError):
        it._coerce_core_indices([entry], 4)


def core_indices_as_python_reads_them(raw, n):
    """The entries' own types and the host's int() decide, as the reply contract says."""
    taken = []
    for entry in raw:
        if isinstance(entry, bool):
            continue
        if isinstance(entry, int):
            index = entry
        elif isinstance(entry, str) and entry.strip().lstrip("-").isdigit():
            index = int(entry.strip())
        else:
            continue
        if 0 <= index < n and index not in taken:
            taken.append(index)
    return taken


DIGIT_TEXTS = ["3", " 2 ", "\u30001\n", "007", "-1", "--1", "²", "٣", "1_0", "+1", "", "0" * 4299 + "1",
               "0" * 5000 + "1", " -" + "0" * 5000 + "1", "--" + "0" * 5000 + "1", "0" * 7000 + "1"]


@pytest.mark.parametrize("limit", [4300, 6000, 0])
@pytest.mark.parametrize("entry", DIGIT_TEXTS, ids=[f"{t[:12]!r}x{len(t)}" for t in DIGIT_TEXTS])
def test_coerce_core_indices_reads_digit_texts_as_int_does(int_digit_limit, entry, limit):
    int_digit_limit(limit)  # after the module loaded: the limit is read at each call
    raw = [entry, 0]
    try:
        expected = core_indices_as_python_reads_them(raw, 4)
    except ValueError as e:
        with pytest.raises(ValueError, match=re.escape(str(e))):
            it._coerce_core_indices(raw, 4)
    else:
        assert it._coerce_core_indices(raw, 4) == expected


class Unreadable:
    """An entry every reading of which raises: truth, equality, hashing, numbers, text, length."""

    def _refuse(self, *args):
        raise RuntimeError("an entry that is skipped must not be read")

    __bool__ = __eq__ = __hash__ = __index__ = __int__ = __float__ = __str__ = __repr__ = __len__ = _refuse
    __iter__ = __getitem__ = _refuse


def nested(depth):
    inner = [1]
    for _ in range(depth):
        inner = [inner]
    return inner


def holding_itself():
    own = [1]
    own.append(own)
    return own


@pytest.mark.parametrize("make", [
    lambda: nested(100_000), holding_itself, lambda: np.array([1, 2]), lambda: np.array(1), lambda: np.int64(1),
    Unreadable, lambda: {"a": 1}, lambda: (1,), lambda: 2.0, lambda: None, lambda: b"1", lambda: bytearray(b"1"),
], ids=["nested_100000", "holding_itself", "numpy_array", "numpy_scalar_array", "numpy_int", "unreadable",
        "dict", "tuple", "float", "none", "bytes", "bytearray"])
def test_coerce_core_indices_skips_other_entries_unread(make):
    entry = make()
    assert it._coerce_core_indices([entry, 2, entry, "1", entry], 4) == [2, 1]


@pytest.mark.parametrize("entry", spaced("2"), ids=text_id)
def test_coerce_core_indices_trims_a_text_as_str_strip_does_before_int_reads_it(entry):
    assert it._coerce_core_indices([entry], 4) == [host_int(entry.strip())]


def test_coerce_core_indices_entries_of_subclasses_count_as_their_base():
    class Index(int):
        def __index__(self):
            raise RuntimeError("read as an int, not through __index__")

    class Text(str):
        def strip(self, *args):
            raise RuntimeError("read as a str, not through its methods")

    assert it._coerce_core_indices([Index(3), Text(" 1 ")], 4) == [3, 1]


# ---- _decide ----------------------------------------------------------------------------------


class Model:
    """Replaces the model layer and the host's sleep on the module; replies from a script."""

    def __init__(self, monkeypatch, replies):
        self.replies, self.calls, self.sleeps, self.rendered = list(replies), [], [], []
        monkeypatch.setattr(it, "chat_text", self.chat_text)
        monkeypatch.setattr(it, "time", SimpleNamespace(sleep=self.sleeps.append))
        real_render = it.render_prompt

        def render_prompt(template, **values):
            self.rendered.append((template, values))
            return real_render(template, **values)

        monkeypatch.setattr(it, "render_prompt", render_prompt)

    def chat_text(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        reply = self.replies.pop(0)
        if isinstance(reply, BaseException):
            raise reply
        return reply


def decide(**kw):
    args = dict(model="m", max_sub=3, full_text=False, n_evidence=4)
    args.update(kw)
    core = args.pop("core", [])
    blocks = args.pop("blocks", [("original question", [(0, hit(text="t", subject="T"))])])
    return it._decide("the question", core, blocks, **args)


GOOD = 'Here you are: {"core": [1, 9], "next_queries": [" b ", "", 42, "   ", "c", "d"]}'


@pytest.mark.parametrize(
    "replies, kw, calls, sleeps, result",
    [
        ([GOOD], {}, 1, [], ([1], ["b", "42", "c"], False)),
        (["no", "no", "no"], {}, 3, [1.0, 2.0], ([], [], True)),
        (["no", GOOD], {}, 2, [1.0], ([1], ["b", "42", "c"], False)),
        ([RuntimeError("down"), None, GOOD], {"backoff_s": 0.25}, 3, [0.25, 0.5], ([1], ["b", "42", "c"], False)),
        (["no"], {"retries": 0}, 1, [], ([], [], True)),
        (["no"], {"retries": -2}, 1, [], ([], [], True)),
        (["no"] * 5, {"retries": 4, "backoff_s": 0.5}, 5, [0.5, 1.0, 2.0, 4.0], ([], [], True)),
        ([GOOD], {"max_sub": 0}, 1, [], ([1], [], False)),
        ([GOOD], {"max_sub": 2}, 1, [], ([1], ["b", "42"], False)),
        (['{"core": ["--1"]}', '{"other": 1}'], {}, 2, [1.0], ([], [], False)),
        ([b'{"core": [1]}', 7, "{}"], {}, 3, [1.0, 2.0], ([], [], False)),  # replies that are no str fail
    ],
)
def test_decide_attempts_waits_and_result(monkeypatch, replies, kw, calls, sleeps, result):
    model = Model(monkeypatch, replies)
    assert decide(**kw) == result
    assert len(model.calls) == calls and model.sleeps == sleeps
    assert len(model.rendered) == 1  # the prompt is rendered once for every attempt
    assert all(call == (("m", "", model.calls[0][0][2]), {"max_tokens": 1024}) for call in model.calls)


def test_decide_reads_the_hosts_digit_limit_at_call_time(monkeypatch, int_digit_limit):
    reply = '{"core": [2, "' + "0" * 5000 + '1"], "next_queries": ["q"]}'
    Model(monkeypatch, [reply])
    assert decide(retries=0) == ([], [], True)  # int() refuses the text: the attempt failed
    int_digit_limit(6000)
    Model(monkeypatch, [reply])
    assert decide(retries=0) == ([2, 1], ["q"], False)


def test_decide_renders_the_decider_template(monkeypatch):
    model = Model(monkeypatch, ["{}"])
    core = [("when?", hit(text="in June", subject="Trip"))]
    blocks = [("original question", [(0, hit(text="x" * 500, speaker="bob"))]), ("next", [])]
    decide(core=core, blocks=blocks, max_sub=2)
    template, values = model.rendered[0]
    assert template == it.load_prompt("decider")
    assert values == {"question": "the question", "core_so_far": '  - [from "when?"] Trip - in June',
                      "evidence": "[block: original question]\n  0: bob - " + "x" * 400 + "\n[block: next]",
                      "max_sub": 2}
    assert model.calls[0][0][2] == it.render_prompt(template, **values)


def test_decide_empty_core_shows_none(monkeypatch):
    model = Model(monkeypatch, ["{}"])
    decide()
    assert model.rendered[0][1]["core_so_far"] == "  (none)"


def test_decide_prompt_errors_propagate_and_interrupts_pass(monkeypatch):
    def load_prompt(name):
        raise FileNotFoundError(name)

    monkeypatch.setattr(it, "load_prompt", load_prompt)
    with pytest.raises(FileNotFoundError, match="decider"):
        decide()
    monkeypatch.undo()
    Model(monkeypatch, [KeyboardInterrupt()])
    with pytest.raises(KeyboardInterrupt):
        decide()


def test_decide_arguments(monkeypatch):
    Model(monkeypatch, [GOOD])
    with pytest.raises(TypeError):
        it._decide("q", [], [], model="m", max_sub=1, full_text=False)  # n_evidence missing
    with pytest.raises(TypeError):
        it._decide("q", [], [], "m", 1, False, 4)


# ---- retrieve_iterative -----------------------------------------------------------------------


class Loop:
    """Replaces _recall_episodes and _decide on the module; recalls from a table, decides from a script."""

    def __init__(self, monkeypatch, table, script=(), *, real_decider=False):
        self.table, self.script, self.recalls, self.decisions = table, list(script), [], []
        monkeypatch.setattr(it, "_recall_episodes", self.recall)
        if not real_decider:
            monkeypatch.setattr(it, "_decide", self.decide)

    def recall(self, conn, faiss, query, k, *, owner, pool):
        self.recalls.append((query, k, owner, pool))
        return [hit(text=f"{e} text", id=e, rrf=rrf, session_id=s) for e, rrf, s in self.table.get(query, [])][:k]

    def decide(self, question, core, blocks, **kw):
        self.decisions.append((question, list(core), [(label, list(items)) for label, items in blocks], kw))
        return self.script.pop(0) if self.script else ([], [], False)


def config(**kw):
    return RetrievalConfig(**{"decider_retry_backoff_s": 0.0, **kw})


TABLE = {"Q": [(1, 0.05, "s1"), (2, 0.04, "s2"), (3, 0.03, "s2")], "a": [(4, 0.02, "s3"), (1, 0.06, "s1")]}


def test_retrieve_runs_rounds_and_returns_records(monkeypatch):
    loop = Loop(monkeypatch, TABLE, [([2, 0], ["a"], False), ([0, 1], [], False)])
    cfg = config(debug=True, decider_model="", rerank_model="rr", owner="bob", recall_pool=7, seed_topk=3,
                 subq_topk=2, max_subqueries=2, decider_full_text=True, decider_retries=5,
                 decider_retry_backoff_s=0.5)
    result = it.retrieve_iterative(None, None, "Q", None, config=cfg)
    assert isinstance(result, RetrievalResult) and isinstance(result.debug, RetrievalDebug)
    assert loop.recalls == [("Q", 3, "bob", 7), ("a", 2, "bob", 7)]
    question, core, blocks, kw = loop.decisions[1]
    assert question == "Q" and kw == {"model": "rr", "max_sub": 2, "full_text": True, "n_evidence": 1,
                                      "retries": 5, "backoff_s": 0.5}
    assert [(sq, h.id) for sq, h in core] == [("Q", 3), ("Q", 1)]
    assert [(label, [(gi, h.id) for gi, h in items]) for label, items in blocks] == [("a", [(0, 4)])]
    assert [(label, [gi for gi, _ in items]) for label, items in loop.decisions[0][2]] == [
        ("original question", [0, 1, 2])]
    # The core by best score (1 scored 0.06 under "a"), the guaranteed 4, then the rest.
    assert [h.id for h in result.observations_top] == [1, 3, 4, 2]
    assert result.observations_top[0].rrf == 0.05  # the instance accepted, not the best one
    assert [(s.source, s.id, s.text, s.rrf, s.vec, s.bm25, s.session_id, s.subject, s.speaker, s.valid_at)
            for s in result.sessions_top] == [("session", 0, "", 0.0, 0.0, 0.0, "s2", None, None, None),
                                               ("session", 0, "", 0.0, 0.0, 0.0, "s1", None, None, None),
                                               ("session", 0, "", 0.0, 0.0, 0.0, "s3", None, None, None)]
    assert result.chosen_session_id == "s2"
    d = result.debug
    assert (d.queries, d.candidate_counts, d.decider_rounds, d.decider_fallbacks) == (["Q"], {"episodes": 4}, 2, 0)
    assert d.workflow_steps == [
        {"name": "decider_round_0", "detail": {"sub_queries": ["Q"], "shown": 3, "core_added": 2,
                                               "next_queries": ["a"]}},
        {"name": "decider_round_1", "detail": {"sub_queries": ["a"], "shown": 1, "core_added": 1,
                                               "next_queries": []}},
    ]


def test_retrieve_reads_a_decision_that_its_own_indices_empty(fresh_python):
    """_decide's result may be the host's own list, which an index's __index__ empties while the
    decision is read; the three parts are read as they were handed back."""
    result = fresh_python("""
        from korvel_core.config import RetrievalConfig
        from korvel_core.conversation import iterative as it
        from korvel_core.conversation.models import Candidate

        class Emptying:
            def __init__(self, value, container):
                self.value, self.container = value, container

            def __index__(self):
                self.container.clear()
                return self.value

        def recall(conn, faiss, query, k, *, owner, pool):
            return [Candidate(source="episode", id=i, text=f"{i} text", rrf=0.1 / i, vec=0.0, bm25=0.0,
                              session_id="s1", subject=None, speaker=None, valid_at=None) for i in (1, 2, 3)]

        def decide(question, core, blocks, **kw):
            decision = []
            decision.extend([[Emptying(2, decision)], ["next"], False])
            return decision

        it._recall_episodes, it._decide = recall, decide
        found = it.retrieve_iterative(None, None, "Q", None, config=RetrievalConfig(max_rounds=1, debug=True))
        print([h.id for h in found.observations_top], found.debug.workflow_steps[0]["detail"]["next_queries"])
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split("\n")[0] == "[3, 1, 2] ['next']"


@pytest.mark.parametrize(
    "decider_model, rerank_model, chosen",
    [("d", "r", "d"), ("", "r", "r"), (None, "", "gpt-4o-mini"), ("", None, "gpt-4o-mini")],
)
def test_retrieve_chooses_the_decider_model(monkeypatch, decider_model, rerank_model, chosen):
    loop = Loop(monkeypatch, TABLE)
    it.retrieve_iterative(None, None, "Q", None, config=config(decider_model=decider_model, rerank_model=rerank_model))
    assert loop.decisions[0][3]["model"] == chosen


def test_retrieve_nothing_found(monkeypatch):
    loop = Loop(monkeypatch, {})
    result = it.retrieve_iterative(None, None, "Q", "2024-01-01", config=config(debug=True))
    assert loop.decisions == []
    assert (result.sessions_top, result.observations_top, result.chosen_session_id) == ([], [], None)
    d = result.debug
    assert (d.decider_rounds, d.decider_fallbacks, d.workflow_steps, d.candidate_counts) == (0, 0, [], {"episodes": 0})


@pytest.mark.parametrize("table, observed, chosen", [
    # Each query's top hit keeps its place, then the rest by score; s2 holds two, more than s1 of the top hit.
    (TABLE, [1, 4, 2, 3], "s2"),
    ({"Q": [(1, 0.05, "s1"), (2, 0.04, "s2")]}, [1, 2], "s1"),  # a tie: the session of the better hit
])
def test_retrieve_names_a_session_when_the_decider_accepts_nothing(monkeypatch, table, observed, chosen):
    Loop(monkeypatch, table, [([], ["a"], False), ([], [], False)])
    result = it.retrieve_iterative(None, None, "Q", None, config=config(debug=True))
    assert {step["detail"]["core_added"] for step in result.debug.workflow_steps} == {0}
    assert [h.id for h in result.observations_top] == observed
    assert result.chosen_session_id == chosen


@pytest.mark.parametrize("fallback, core", [(None, [1, 2, 3]), (2, [1, 2]), (0, []), (-1, [1, 2])])
def test_retrieve_fallback_round(monkeypatch, fallback, core):
    Loop(monkeypatch, TABLE, [([], [], True)])
    cfg = config(debug=True, decider_fallback_core=fallback, final_top_obs=1, core_overflow=True)
    result = it.retrieve_iterative(None, None, "Q", None, config=cfg)
    assert [h.id for h in result.observations_top] == (core or [1])
    assert (result.debug.decider_rounds, result.debug.decider_fallbacks, result.debug.workflow_steps) == (1, 1, [])


def test_retrieve_fallback_count_must_be_an_integer(monkeypatch):
    Loop(monkeypatch, TABLE, [([], [], True)])
    with pytest.raises(TypeError, match="^config.decider_fallback_core must be an integer or None, got float$"):
        it.retrieve_iterative(None, None, "Q", None, config=config(decider_fallback_core=1.5))


@pytest.mark.parametrize("field, value, message", [
    ("final_top_sessions", "5", "config.final_top_sessions must be an integer or None, got str"),
    ("final_top_obs", 2.0, "config.final_top_obs must be an integer, got float"),
    ("max_rounds", None, "config.max_rounds must be an integer, got NoneType"),
    ("recall_pool", "50", "config.recall_pool must be an integer, got str"),
    ("decider_retries", 1.5, "config.decider_retries must be an integer, got float"),
    ("decider_retry_backoff_s", "soon", "config.decider_retry_backoff_s must be a number, got str"),
    ("owner", None, "config.owner must be a str, got NoneType"),
])
def test_a_setting_of_the_wrong_type_is_named_before_anything_runs(monkeypatch, field, value, message):
    loop = Loop(monkeypatch, TABLE)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        it.retrieve_iterative(None, None, "Q", None, config=config(**{field: value}))
    assert loop.recalls == []


@pytest.mark.parametrize("field, value", [("final_top_sessions", True), ("decider_retry_backoff_s", "0.5"),
                                          ("recall_pool", np.int64(5))])
def test_a_setting_that_python_converts_is_taken(monkeypatch, field, value):
    Loop(monkeypatch, TABLE)
    it.retrieve_iterative(None, None, "Q", None, config=config(**{field: value}))


def test_retrieve_through_the_real_decider_call(monkeypatch):
    Loop(monkeypatch, TABLE, real_decider=True)
    model = Model(monkeypatch, ['{"core": [1], "next_queries": ["a", "a"]}', '{"core": [0]}'])
    result = it.retrieve_iterative(None, None, "Q", None, config=config(debug=True, max_subqueries=3))
    assert [h.id for h in result.observations_top][:2] == [2, 4]
    assert len(model.calls) == 2
    # "a" twice: one recall, shown in two blocks of round 1
    assert "[block: a]\n  0: " in model.calls[1][0][2] and "[block: a]\n  2: " in model.calls[1][0][2]


def test_retrieve_arguments(monkeypatch):
    Loop(monkeypatch, TABLE)
    with pytest.raises(TypeError):
        it.retrieve_iterative(None, None, "Q", None, config())
    with pytest.raises(TypeError):
        it.retrieve_iterative(None, None, "Q", config=config())
    with pytest.raises(AttributeError):
        it.retrieve_iterative(None, None, "Q", None, config=SimpleNamespace(decider_model="m"))
    result = it.retrieve_iterative(conn=None, faiss=None, query="Q", query_date=None, config=config())
    assert [h.id for h in result.observations_top] == [1, 2, 3]


def test_retrieve_uses_replaced_records(monkeypatch):
    Loop(monkeypatch, TABLE)
    monkeypatch.setattr(it, "RetrievalResult", lambda **kw: ("result", kw))
    monkeypatch.setattr(it, "Candidate", lambda **kw: ("candidate", kw))
    kind, fields = it.retrieve_iterative(None, None, "Q", None, config=config(final_top_sessions=1))
    assert kind == "result" and fields["sessions_top"] == [
        ("candidate", {"source": "session", "id": 0, "text": "", "rrf": 0.0, "vec": 0.0, "bm25": 0.0,
                       "session_id": "s2"})]
    assert fields["debug"] is None


@pytest.mark.parametrize("wrapped", [False, True])
def test_retrieve_end_to_end_offline(lisbon, monkeypatch, wrapped):
    m = lisbon
    monkeypatch.setattr(it, "time", SimpleNamespace(sleep=lambda s: pytest.fail("no retry expected")))
    conn, faiss = (Proxy(m.conn), Proxy(m.faiss)) if wrapped else (m.conn, m.faiss)
    result = it.retrieve_iterative(conn, faiss, "When is the Lisbon trip with my sister?", None,
                                   config=RetrievalConfig(debug=True))
    if wrapped:  # every statement and search went through the host's wrappers
        assert set(conn.calls) == {"execute"} and set(faiss.calls) == {"search_vec"}
    assert result.observations_top[0].id == m.a
    assert result.chosen_session_id == "s1"
    assert result.debug.decider_fallbacks == 0 and result.debug.decider_rounds >= 1
    step = result.debug.workflow_steps[0]
    assert step["name"] == "decider_round_0" and step["detail"]["core_added"] >= 1
    json.dumps([s["detail"] for s in result.debug.workflow_steps])


def test_a_signal_stops_the_loops_keyword_search(memory, monkeypatch):
    fill_slowly_searched(memory.conn)
    monkeypatch.setattr(it, "chat_text", lambda *args: 'Decision: {"core": [0], "next_queries": []}')
    returned = []  # one list per search, filled when the search returns

    def search(*args):
        returned.append([])
        returned[-1].extend(map(operator.call, [functools.partial(db.fts_search_episodes, *args)]))
        return returned[-1][0]
    monkeypatch.setattr(it, "db", store_with(fts_search_episodes=search))
    loop = functools.partial(it.retrieve_iterative, memory.conn, memory.faiss, SLOW_QUESTION, None,
                             config=RetrievalConfig(max_rounds=1))
    assert type(interrupted(loop)) is KeyboardInterrupt
    assert returned == [[]]  # the first search, while it ran
    assert not memory.conn.in_transaction
    free = []
    other = threading.Thread(target=lambda: free.append(db.READ_LOCK.acquire(blocking=False)) or db.READ_LOCK.release())
    other.start()
    other.join()
    assert free == [True]
