"""korvel_core.search.recall as the host calls it."""

import asyncio
import collections.abc
import functools
import math
import re
import sqlite3
import sys
import threading
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import korvel_core.search.recall as recall
import korvel_core.store.vector_store as vs
from korvel_algo.types import Candidate
from korvel_core.store import sqlite as db
from korvel_core.store.vector_store import VectorStore
from number_texts import host_int, spaced, text_id
from pending_signal import (MANY_WORDS, SLOW_QUESTION, Alarm, ctrl_c_while_prepared, fill_slowly_searched,
                            interrupted)

EP = 5000000000

NOTES = """
CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, body TEXT, owner TEXT, created_at TEXT,
                    embedding_id INTEGER);
CREATE VIRTUAL TABLE notes_fts USING fts5(title, body, content='notes', content_rowid='id',
                                          tokenize='porter unicode61');
INSERT INTO notes VALUES (1, 'green tea', 'a cup in the morning', 'ana', '2024', 11);
INSERT INTO notes VALUES (2, 'coffee', 'strong tea and coffee and more coffee', 'bob', '2024', 12);
INSERT INTO notes VALUES (3, 'tea tea tea', 'tea every day', 'ana', '2024', 13);
INSERT INTO notes VALUES (4, 'self portrait', 'a well known painter', 'bob', '2024', 14);
INSERT INTO notes VALUES (5, 'twin', 'same', 'ana', '2024', 15);
INSERT INTO notes VALUES (6, 'twin', 'same', 'ana', '2024', 16);
INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');
"""


@pytest.fixture(params=["ours", "sqlite3"])
def notes(request, tmp_path):
    """The notes table on this library's connection or on a plain sqlite3 connection."""
    path = str(tmp_path / "notes.db")
    ours = db.connect(path)
    ours.executescript(NOTES)
    if request.param == "ours":
        yield ours
    else:
        plain = sqlite3.connect(path)
        yield plain
        plain.close()
    ours.close()


class Recording:
    """A DB-API connection that records its statements and can run a step before statement n."""

    def __init__(self, conn, before=None, step=None):
        self.conn, self.before, self.step, self.calls = conn, before, step, []

    def execute(self, sql, params=()):
        self.calls.append((sql, tuple(params)))
        if len(self.calls) == self.before:
            self.step(self.conn)
        return self.conn.execute(sql, params)


class Minimal:
    """A connection with execute(sql, params) only, whose result has fetchall() only, of dict rows."""

    def __init__(self, conn):
        self.conn = conn

    def execute(self, sql, params=()):
        cursor = self.conn.execute(sql, params)
        names = [d[0] for d in cursor.description or ()]
        rows = [dict(zip(names, row)) for row in cursor.fetchall()]
        return types.SimpleNamespace(fetchall=lambda: rows)


def sparse(conn, query, columns=("title", "body"), limit=10, **kw):
    return recall.sparse_recall(conn, table="notes", columns=list(columns), query=query, limit=limit, **kw)


def ids(cands):
    return [c.id for c in cands]


# ---- the module's surface ---------------------------------------------------------------------

def test_export_list_and_bindings():
    assert recall.__all__ == [
        "RetrieveFn", "RerankFn", "RerankResult", "row_to_candidate", "sparse_recall", "dense_recall",
        "embed_query", "aembed_query", "cosine_score_from_distance", "CrossEncoderRerankProvider",
        "build_rerank_fn", "build_skill_rerank_fn", "build_case_rerank_fn", "merge_by_id_max",
        "fts_column_query"]
    import korvel_algo.rank.protocols as protocols
    import korvel_core.llm as llm
    import korvel_core.store as store_pkg
    assert recall.db is db and recall.VectorStore is store_pkg.VectorStore and recall.embed is llm.embed
    assert recall.Candidate is Candidate
    assert recall.RerankFn is protocols.RerankFn and recall.RetrieveFn is protocols.RetrieveFn
    assert recall._NOISE_COLUMNS == {"vector", "subject_vector", "_distance", "_score", "created_at",
                                     "updated_at", "embedding_id", "subject_embedding_id"}
    assert recall._SKILL_INSTRUCTION == (
        "Determine whether the skill's methodology and domain are applicable to the query, preferring "
        "same-domain skills with directly relevant steps.")
    assert recall._CASE_INSTRUCTION == (
        "Determine whether the case's task and approach are applicable to the query, preferring cases "
        "whose approach directly addresses it.")


def load_blocking(fresh_python, module):
    """Imports recall in a fresh interpreter in which `module` cannot be imported."""
    return fresh_python(f"""
        import sys
        sys.modules[{module!r}] = None
        try:
            import korvel_core.search.recall
        except BaseException as e:
            print(type(e).__name__)
        else:
            print("loaded")
    """).stdout.strip()


@pytest.mark.parametrize("module", ["korvel_algo.rank.protocols", "korvel_algo.types", "korvel_core.llm",
                                    "korvel_core.store.sqlite"])
def test_a_binding_that_fails_fails_the_import_with_its_own_class(fresh_python, module):
    assert load_blocking(fresh_python, module) in ("ModuleNotFoundError", "ImportError")


# ---- row_to_candidate and cosine_score_from_distance --------------------------------------------

@pytest.mark.parametrize("row, kw, expected", [
    ({"id": 7, "title": "a", "created_at": "2024-01-01"}, dict(source="keyword", score=3),
     ("7", 3.0, "keyword", {"title": "a"})),
    ({"id": "x", "vector": b"..", "_score": 1, "embedding_id": 5}, dict(source="vector", score="0.5"),
     ("x", 0.5, "vector", {})),
    ({"id": 1, "uid": "u1", "title": "t"}, dict(source="s", score=1, id_key="uid"),
     ("u1", 1.0, "s", {"id": 1, "title": "t"})),
    ({"id": 1, "_rid": 9, "Vector": 2}, dict(source="s", score=0), ("1", 0.0, "s", {"_rid": 9, "Vector": 2})),
    ({"id": None, "n": None, "b": b"\x00"}, dict(source="", score=-1.5), ("None", -1.5, "", {"n": None, "b": b"\x00"})),
])
def test_row_to_candidate(row, kw, expected):
    before = dict(row)
    c = recall.row_to_candidate(row, **kw)
    assert isinstance(c, Candidate)
    assert (c.id, c.score, c.source, c.metadata) == expected and type(c.score) is float
    assert list(c.metadata) == list(expected[3]) and row == before and c.metadata is not row


def test_row_to_candidate_takes_database_rows_and_mappings(notes):
    if isinstance(notes, sqlite3.Connection):
        notes.row_factory = sqlite3.Row
    row = notes.execute("SELECT * FROM notes WHERE id = 2").fetchone()
    c = recall.row_to_candidate(row, source="keyword", score=1)
    assert c.id == "2" and c.metadata == {"title": "coffee", "body": "strong tea and coffee and more coffee",
                                          "owner": "bob"}
    assert list(c.metadata) == ["title", "body", "owner"]

    class Ordered(dict):
        pass
    assert recall.row_to_candidate(Ordered(id=1, a=2), source="s", score=0).metadata == {"a": 2}


@pytest.mark.parametrize("call, error", [
    (lambda: recall.row_to_candidate({"title": "a"}, source="s", score=1), KeyError),
    (lambda: recall.row_to_candidate({"id": 1}, source="s", score="high"), ValueError),
    (lambda: recall.row_to_candidate({"id": 1}, source="s", score=None), TypeError),
    (lambda: recall.row_to_candidate(42, source="s", score=1), TypeError),
    (lambda: recall.row_to_candidate({"id": 1}, source="s"), TypeError),
    (lambda: recall.row_to_candidate({"id": 1}, score=1), TypeError),
    (lambda: recall.row_to_candidate({"id": 1}, "s", 1), TypeError),
])
def test_row_to_candidate_errors(call, error):
    with pytest.raises(error):
        call()


def test_row_to_candidate_names_the_missing_id_column():
    with pytest.raises(KeyError) as e:
        recall.row_to_candidate({"id": 1}, source="s", score=1, id_key="uid")
    assert e.value.args == ("uid",)


@pytest.mark.parametrize("distance, score", [
    (None, 0.0), (0, 1.0), (0.25, 0.75), (1, 0.0), (2.0, 0.0), (-0.5, 1.0), ("0.25", 0.75), (float("nan"), 0.0),
])
def test_cosine_score_from_distance(distance, score):
    got = recall.cosine_score_from_distance(distance)
    assert got == score and type(got) is float


@pytest.mark.parametrize("distance, error", [("far", ValueError), ([1], TypeError)])
def test_cosine_score_from_distance_errors(distance, error):
    with pytest.raises(error):
        recall.cosine_score_from_distance(distance)


# ---- keyword recall ---------------------------------------------------------------------------

@pytest.mark.parametrize("query, column, expected", [
    ("which hotel did we book in Spring?", "title",
     "{title} : (which OR hotel OR did OR we OR book OR in OR Spring)"),
    ("a ?", "title", ""),
    ("self-portrait AND x", "body", "{body} : (self-portrait OR AND)"),
])
def test_fts_column_query(query, column, expected):
    assert recall.fts_column_query(query, column) == expected


def test_sparse_recall_finds_each_row_once_with_its_best_score(notes):
    both = sparse(notes, "tea")
    assert ids(both) == ["3", "1", "2"]
    assert all(c.source == "keyword" and type(c.score) is float for c in both)
    scores = [c.score for c in both]
    assert scores == sorted(scores, reverse=True)
    per_column = [next(c.score for c in sparse(notes, "tea", [col]) if c.id == "3") for col in ("title", "body")]
    assert both[0].score == max(per_column) and per_column[0] != per_column[1]


def test_sparse_recall_candidates_carry_the_row_without_rid_or_noise(notes):
    [c] = sparse(notes, "coffee", ["title"])
    assert c == Candidate(id="2", score=c.score, source="keyword",
                          metadata={"title": "coffee", "body": "strong tea and coffee and more coffee", "owner": "bob"})


def test_sparse_recall_ties_keep_the_order_of_first_entry(notes):
    got = sparse(notes, "twin same")
    assert ids(got) == ["5", "6"] and got[0].score == got[1].score


@pytest.mark.parametrize("query, columns, limit, kw, expected", [
    ("tea", [], 10, {}, []),
    ("a ?", ["title", "body"], 10, {}, []),
    ("tea", ["title", "body"], 0, {}, []),
    ("tea", ["title", "body"], -2, {}, []),
    ("tea coffee", ["title", "body"], 2, {}, ["2", "3"]),
    ("tea", ["nope", "title"], 10, {}, ["3", "1"]),                                   # column the index lacks
    ("tea", ["title"], 10, {"table": "missing"}, []),                                 # no such table
    ("tea", ["title"], 10, {"fts_table": "missing_fts"}, []),                         # no such index
    ("tea", ["title", "body"], 10, {"where_sql": "no_such = 1"}, []),                 # rejected condition
    ("tea", ["title", "body"], 10, {"where_sql": "t.owner = ?", "where_params": ["bob"]}, ["2"]),
    ("tea", ["title", "body"], 10, {"where_params": ["bob"]}, ["3", "1", "2"]),       # ignored without SQL
    ("tea", ["title"], 10, {"fts_table": "", "select_sql": ""}, ["3", "1"]),          # empty means default
    ("self-portrait", ["title", "body"], 10, {}, ["4"]),
    ("well-known painter", ["body"], 10, {}, ["4"]),
    ("AND NOT", ["body"], 10, {}, ["2"]),
])
def test_sparse_recall_cases(notes, query, columns, limit, kw, expected):
    kw = {"table": "notes", **kw}
    got = recall.sparse_recall(notes, columns=columns, query=query, limit=limit, **kw)
    assert ids(got) == expected


class OwnerMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        return {"o": "bob"}[key]

    def __iter__(self):
        return iter(["o"])

    def __len__(self):
        return 1


@pytest.mark.parametrize("where_params, named", [
    ({"o": "bob"}, "dict"),
    (collections.OrderedDict(o="bob"), "collections.OrderedDict"),
    (OwnerMapping(), "OwnerMapping"),
])
def test_sparse_recall_refuses_a_mapping_for_where_params(notes, where_params, named):
    # Iterated, a mapping gives its keys: "t.owner = :o" would have been compared with the text "o".
    with pytest.raises(TypeError, match=r"^sparse_recall\(\) argument 'where_params' must be a sequence of values, "
                                        rf"not {named}$"):
        sparse(notes, "tea", where_sql="t.owner = :o", where_params=where_params)
    # Without a condition the parameters are not read.
    assert ids(sparse(notes, "tea", where_params=where_params)) == ["3", "1", "2"]
    assert ids(sparse(notes, "tea", where_sql="t.owner = ?", where_params=(v for v in ["bob"]))) == ["2"]


def test_sparse_recall_statements_bind_every_value(notes):
    conn = Recording(notes)
    assert ids(sparse(conn, "green-tea", ["title"], 5, where_sql="t.owner = ?", where_params=["ana"])) == ["1"]
    (first, params), read_back = conn.calls
    assert first == ("SELECT f.rowid AS rid, bm25(notes_fts) AS s FROM notes_fts f JOIN notes t ON "
                     "t.rowid = f.rowid WHERE notes_fts MATCH ? AND (t.owner = ?) ORDER BY s LIMIT ?")
    assert params == ('{title} : ("green-tea")', "ana", 5)
    conn = Recording(notes)
    sparse(conn, "tea", ["title"], 5)
    assert conn.calls[1] == ("SELECT t.*, t.rowid AS _rid FROM notes t WHERE t.rowid IN (?,?)", (3, 1))


def test_sparse_recall_leaves_out_a_row_deleted_between_the_statements(notes):
    if not isinstance(notes, sqlite3.Connection):
        pytest.skip("the step runs between the statements of a foreign connection")
    conn = Recording(notes, before=3, step=lambda c: c.execute("DELETE FROM notes WHERE id = 1"))
    assert ids(sparse(conn, "tea", limit=3)) == ["3", "2"]


@pytest.mark.parametrize("change, mood", [
    ("ALTER TABLE notes ADD COLUMN mood DEFAULT 'calm'", "calm"),
    ("ALTER TABLE notes DROP COLUMN created_at", None),
    ("ALTER TABLE notes RENAME COLUMN created_at TO mood", "2024"),
])
@pytest.mark.parametrize("where", ["ours", "another connection"])
def test_sparse_recall_after_a_schema_change_reads_the_rows_as_they_are_now(tmp_path, change, mood, where):
    path = str(tmp_path / "notes.db")
    ours = db.connect(path)
    ours.executescript(NOTES)
    before = sparse(ours, "tea coffee")  # its read-back statement is cached from here on
    other = ours if where == "ours" else sqlite3.connect(path)
    other.execute(change)
    other.commit()
    after = sparse(ours, "tea coffee")
    assert [(c.id, c.score) for c in after] == [(c.id, c.score) for c in before] and len(after) == 3
    assert [c.metadata.get("mood") for c in after] == [mood] * 3
    assert all("_rid" not in c.metadata for c in after)


@pytest.mark.parametrize("query, columns, limit, kw", [
    ("tea", ["title", "body"], 2, {}),     # the stray entries would rank first
    ("tea", ["title", "body"], 10, {}),
    ("twin same", ["title", "body"], 1, {}),  # equal scores
    ("tea", ["body"], 10, {"where_sql": "t.owner = ?", "where_params": ["ana"]}),
    ("tea", ["title"], 10, {"fts_table": "notes_fts"}),
    ("tea", ["title"], 10, {"table": "nowhere", "fts_table": "notes_fts"}),  # no content table
])
def test_sparse_recall_on_our_connection_ranks_as_the_joined_statement(tmp_path, query, columns, limit, kw):
    path = str(tmp_path / "notes.db")
    ours = db.connect(path)
    ours.executescript(NOTES)
    # Index entries of no note, outranking every note: an index out of step with its table.
    for rowid in (900, 901):
        ours.execute("INSERT INTO notes_fts(rowid, title, body) VALUES (?, 'tea tea tea tea', 'tea tea')", (rowid,))
    ours.commit()
    plain = sqlite3.connect(path)
    try:
        kw = {"table": "notes", **kw}
        got = recall.sparse_recall(ours, columns=columns, query=query, limit=limit, **kw)
        want = recall.sparse_recall(plain, columns=columns, query=query, limit=limit, **kw)
        assert [(c.id, c.score, c.metadata) for c in got] == [(c.id, c.score, c.metadata) for c in want]
    finally:
        plain.close()
        ours.close()


@pytest.mark.parametrize("question, words", [
    ("tea and coffee, more coffee and tea", "tea and coffee more coffee and tea"),  # as before
    ("coffee " * 8 + "tea", "coffee " * 8 + "tea"),
    ("Coffee COFFEE coffee " * 30 + "tea", "Coffee COFFEE coffee " * 2 + "Coffee COFFEE tea"),
    ("tea " * 3 + "coffee " * 50, "tea " * 3 + "coffee " * 8),
    (" ".join(f"w{i}" for i in range(70)) + " tea coffee",                 # written in groups
     " ".join(f"w{i}" for i in range(70)) + " tea coffee"),
])
def test_sparse_recall_keeps_a_word_at_most_eight_times(notes, question, words):
    every_column = {}
    for column in ("title", "body"):
        match = "{%s} : (%s)" % (column, " OR ".join(words.split()))
        rows = notes.execute("SELECT f.rowid, bm25(notes_fts) FROM notes_fts f WHERE notes_fts MATCH ?", (match,))
        for rowid, score in rows.fetchall():
            every_column[str(rowid)] = max(every_column.get(str(rowid), -math.inf), -score)
    got = sparse(notes, question)
    assert {c.id: c.score for c in got} == every_column
    assert ids(got) == sorted(every_column, key=lambda i: -every_column[i])


CAFE = ("caf\u00e9", "cafe")       # one word to the default tokenizer, two to one that keeps accents
U_BER = ("\u01d6ber", "uber")      # a letter with two diacritics: one word only to remove_diacritics 2


@pytest.mark.parametrize("declaration, words", [
    ("tok='ascii'", CAFE), ("TOKEN = 'unicode61 remove_diacritics 0'", CAFE), ("t=ascii", CAFE),  # any prefix
    ("p='2', to='ascii'", CAFE),                                              # "p" is the prefix option
    ("-- accents count\n tokenize='ascii'", CAFE),                            # comments are white space
    ("/* not tokenize='porter' */ tokenize = 'ascii' /* keeps accents */", CAFE),
    ("tokenize=''", U_BER),                                                   # no words: the default tokenizer
])
def test_sparse_recall_keeps_apart_the_words_its_index_keeps_apart(notes, declaration, words):
    # Read with another tokenizer, the second word would be a ninth copy of the first and be left out.
    word, other = words
    notes.executescript(f"""
        CREATE VIRTUAL TABLE words_fts USING fts5(body, {declaration});
        INSERT INTO words_fts(rowid, body) VALUES (1, 'one {word}'), (2, 'two {other}');
        """)
    got = sparse(notes, f"{word} " * 8 + other, ["body"], fts_table="words_fts")
    assert sorted(ids(got)) == ["1", "2"]


@pytest.mark.parametrize("declaration", ["tokenize='porter unicode61'", "tokenize='unicode61'",
                                         "tokenize='trigram'", "tokenize = \"ascii\"", ""])
def test_sparse_recall_counts_words_with_the_tokenizer_its_index_declares(notes, declaration):
    # Only the Porter stemmer makes "meetings" the ninth copy of a word.
    notes.executescript(f"""
        CREATE VIRTUAL TABLE words_fts USING fts5(body {"," if declaration else ""} {declaration});
        INSERT INTO words_fts(rowid, body) VALUES (1, 'one meeting'), (2, 'two meetings');
        """)
    got = sparse(notes, "meeting " * 8 + "meetings", ["body"], fts_table="words_fts")
    assert sorted(ids(got)) == ["1", "2"]


@pytest.mark.parametrize("tokenize", ["ascii", "unicode61 remove_diacritics 0"])
@pytest.mark.parametrize("schema, fts_table", [
    ("aux", "words_fts"),                     # an unqualified name that SQLite finds in an attached database
    ("aux", "[words_fts]"), ("main", '"words_fts"'), ("main", "`WORDS_FTS`"), ("temp", '"Words_Fts"'),
    ("aux", ' "words_fts" /* attached */ '),
])
def test_sparse_recall_counts_words_with_the_index_sqlite_finds_by_the_name(notes, tmp_path, tokenize, schema,
                                                                             fts_table):
    # Read with another tokenizer, "cafe" would be a ninth copy of "café" and be left out.
    word, other = CAFE
    notes.execute("ATTACH ? AS aux", (str(tmp_path / "aux.db"),))
    notes.executescript(f"""
        CREATE VIRTUAL TABLE {schema}.words_fts USING fts5(body, tokenize='{tokenize}');
        INSERT INTO {schema}.words_fts(rowid, body) VALUES (1, 'one {word}'), (2, 'two {other}');
        """)
    got = sparse(notes, f"{word} " * 8 + other, ["body"], fts_table=fts_table)
    assert sorted(ids(got)) == ["1", "2"]


@pytest.mark.parametrize("tokenize", ["ascii", "unicode61 remove_diacritics 0"])
def test_sparse_recall_reads_the_declaration_on_a_connection_that_gives_text_as_bytes(tmp_path, tokenize):
    word, other = CAFE
    conn = sqlite3.connect(str(tmp_path / "bytes.db"))
    conn.executescript(NOTES + f"""
        CREATE VIRTUAL TABLE words_fts USING fts5(body, tokenize='{tokenize}');
        INSERT INTO words_fts(rowid, body) VALUES (1, 'one {word}'), (2, 'two {other}');
        """)
    conn.text_factory = bytes
    got = sparse(conn, f"{word} " * 8 + other, ["body"], fts_table="words_fts")
    assert sorted(ids(got)) == ["1", "2"]
    conn.close()


@pytest.mark.parametrize("join, before, after", [
    ("  OR  ", "", ""), (" OR ", "  ", " "), ("\tOR\n", "\r\n", "\t"), (" OR\r\n", "", "\n"),
])
def test_sparse_recall_reads_a_sanitisers_terms_whatever_white_space_joins_them(notes, monkeypatch, join, before,
                                                                               after):
    # 300 spellings of one word: left as they are, FTS5 would weigh every one.
    question = "".join(f"{w[:i]}{w[i:].upper()} " for w in ("coffee", "teapot") for i in range(6)) * 25 + "tea"

    def statements():
        recording = Recording(notes)
        found = sparse(recording, question)
        return found, recording.calls
    found, calls = statements()
    assert all(call[1][0].lower().count("teapot") <= 8 for call in calls if "MATCH" in call[0])
    sanitize = db._fts_sanitize
    monkeypatch.setattr(db, "_fts_sanitize", lambda q: before + join.join(sanitize(q).split(" OR ")) + after)
    assert statements() == (found, calls)


@pytest.mark.parametrize("error", [KeyboardInterrupt, Alarm])
def test_sparse_recall_stops_on_ctrl_c_with_the_handlers_exception(conn, error):
    fill_slowly_searched(conn)
    search = functools.partial(recall.sparse_recall, conn, table="episodes", columns=["title", "content"], limit=5)
    found = search(query="w7 w8")
    assert type(interrupted(functools.partial(search, query=SLOW_QUESTION), error)) is error
    assert search(query="w7 w8") == found


def test_sparse_recall_stops_on_ctrl_c_while_it_prepares_a_question_of_very_many_words(notes):
    # Stopped while the question is prepared, the search has not even read the index's declaration
    # from a host's connection.
    statements = []
    if isinstance(notes, sqlite3.Connection):
        notes.set_trace_callback(statements.append)
    with pytest.raises(KeyboardInterrupt):
        ctrl_c_while_prepared(lambda: sparse(notes, MANY_WORDS))
    assert statements == []


def test_recall_on_a_connection_that_offers_only_execute_and_fetchall(notes, faiss):
    conn = Minimal(notes)
    assert ids(sparse(conn, "tea")) == ["3", "1", "2"]
    assert ids(sparse(conn, "tea", ["nope", "title"])) == ["3", "1"]  # its OperationalError skips a column
    [c] = sparse(conn, "coffee", ["title"])
    assert c.metadata == {"title": "coffee", "body": "strong tea and coffee and more coffee", "owner": "bob"}
    assert ids(dense(conn, faiss)) == ["1", "2", "3"]


def test_sparse_recall_select_sql_replaces_the_read_back_head(notes):
    got = sparse(notes, "coffee", ["title"], select_sql="SELECT t.id, t.owner, t.rowid AS _rid FROM notes t")
    assert [(c.id, c.metadata) for c in got] == [("2", {"owner": "bob"})]


@pytest.mark.parametrize("kw, error", [
    ({"select_sql": "SELECT t.* FROM notes t"}, IndexError),                      # rows without _rid
    ({"select_sql": "SELECT t.title, t.rowid AS _rid FROM notes t"}, KeyError),  # rows without the id
    ({"select_sql": "SELEC nonsense"}, sqlite3.OperationalError),
    ({"where_sql": "t.owner = ?"}, sqlite3.ProgrammingError),                     # a parameter missing
    ({"where_sql": "t.owner = ?", "where_params": [object()]}, sqlite3.ProgrammingError),
    ({"fts_table": 5}, TypeError),
    ({"select_sql": b"SELECT"}, TypeError),
])
def test_sparse_recall_errors(notes, kw, error):
    with pytest.raises(error):
        sparse(notes, "tea", **kw)


def test_a_where_param_that_cannot_be_bound_is_named_by_its_place_in_where_params(notes):
    with pytest.raises(sqlite3.ProgrammingError,
                       match=r"^Error binding parameter 'where_params\[1\]': type 'dict' is not supported$"):
        sparse(notes, "tea", where_sql="t.owner IN (?, ?)", where_params=["bob", {}])


def test_sparse_recall_requires_its_keywords(notes):
    with pytest.raises(TypeError):
        recall.sparse_recall(notes, table="notes", columns=["title"], query="tea")
    with pytest.raises(TypeError):
        recall.sparse_recall(notes, "notes", ["title"], "tea", 5)


def test_sparse_recall_reads_the_store_module_at_call_time(notes, monkeypatch):
    seen = []
    fake = types.SimpleNamespace(_fts_sanitize=lambda q: seen.append(q) or "coffee")
    monkeypatch.setattr(recall, "db", fake)
    assert ids(sparse(notes, "anything at all")) == ["2"] and seen == ["anything at all"]
    assert recall.fts_column_query("x", "title") == "{title} : (coffee)"


# ---- vector recall and merge ------------------------------------------------------------------

@pytest.fixture
def faiss(monkeypatch):
    """A 4-wide store with the vectors of notes 1 to 3 and one vector of another kind."""
    monkeypatch.setattr(vs, "EMBED_DIM", 4)
    store = VectorStore()
    store.add_embedded([EP + 1, EP + 2, EP + 3, 6000000000 + 1],
                       np.array([[0.9, 0.1, 0, 0], [0.6, 0.8, 0, 0], [0, 0, 1, 0], [1, 0, 0, 0]], dtype=np.float32))
    return store


class FakeIndex:
    """Any object with search_vec: answers with fixed hits and records its calls."""

    def __init__(self, hits):
        self.hits, self.calls = hits, []

    def search_vec(self, qvec, k, **kw):
        self.calls.append((qvec, k, kw))
        return list(self.hits)


Q = np.array([1, 0, 0, 0], dtype=np.float32)


def dense(conn, index, qvec=Q, limit=10, **kw):
    return recall.dense_recall(conn, index, table="notes", prefix=EP, qvec=qvec, limit=limit, **kw)


def test_dense_recall_reads_the_nearest_rows_of_the_kind(notes, faiss):
    got = dense(notes, faiss)
    assert ids(got) == ["1", "2", "3"] and all(c.source == "vector" for c in got)
    assert got[0].score == pytest.approx(0.9) and got[2].score == 0.0
    assert got[0].metadata == {"title": "green tea", "body": "a cup in the morning", "owner": "ana"}


def test_dense_recall_through_any_search_vec(notes):
    index = FakeIndex([(EP + 3, 0.83), (EP + 99, 0.7), (EP + 1, 1.2), (EP + 2, -0.3)])
    got = dense(notes, index, qvec=[1, 0, 0, 0], limit=3)
    assert [(c.id, c.score) for c in got] == [("3", pytest.approx(0.83)), ("1", 1.0), ("2", 0.0)]
    [(qvec, k, kw)] = index.calls
    assert isinstance(qvec, np.ndarray) and qvec.dtype == np.float32 and qvec.tolist() == [1, 0, 0, 0]
    assert k == 3 and kw == {"prefix": EP}


def test_dense_recall_allowed_rows(notes, faiss):
    index = FakeIndex([(EP + 2, 0.5)])
    dense(notes, index, allowed_row_ids=iter([2, "3", 2.0]))
    assert index.calls[0][2] == {"allowed_ids": [EP + 2, EP + 3, EP + 2]}
    assert ids(dense(notes, faiss, allowed_row_ids=[3, 2])) == ["2", "3"]
    assert dense(notes, faiss, allowed_row_ids=[]) == []


@pytest.mark.parametrize("qvec", [None, [], np.zeros(0, dtype=np.float32), np.zeros((0, 4), dtype=np.float32)])
def test_dense_recall_without_a_query_searches_nothing(notes, qvec):
    index = FakeIndex([(EP + 1, 1.0)])
    assert dense(notes, index, qvec=qvec) == [] and index.calls == []


def test_dense_recall_limit_zero_still_asks_for_one(notes, faiss):
    assert ids(dense(notes, faiss, limit=0)) == ["1"]


# A limit is what int() reads: the keyword statement binds int(limit), and the vector search asks
# the index for max(1, int(limit)) of the nearest.
@pytest.mark.parametrize("limit, value", [
    (2.9, 2), (-0.5, 0), (True, 1), (np.int64(2), 2), (np.float32(2.5), 2), ("2", 2), (" 2 ", 2), (b"2", 2),
], ids=["float", "negative_float", "bool", "numpy_int", "numpy_float", "text", "spaced_text", "bytes"])
def test_a_limit_is_what_int_reads(notes, faiss, limit, value):
    conn = Recording(notes)
    sparse(conn, "tea", limit=limit)
    bound = conn.calls[0][1][-1]
    assert type(bound) is int and bound == value
    assert ids(dense(notes, faiss, limit=limit)) == ["1", "2", "3"][:max(1, value)]
    index = FakeIndex([])
    dense(notes, index, limit=limit)
    assert type(index.calls[0][1]) is int and index.calls[0][1] == value


@pytest.mark.parametrize("limit", [None, object(), "many", "2.5"], ids=["None", "object", "word", "float_text"])
def test_a_limit_that_int_refuses_raises_ints_own_error(notes, faiss, limit):
    with pytest.raises(Exception) as refused:
        int(limit)
    for search in (lambda: sparse(notes, "tea", limit=limit), lambda: dense(notes, faiss, limit=limit)):
        with pytest.raises(type(refused.value)) as caught:
            search()
        assert str(caught.value) == str(refused.value)


def test_dense_recall_statement_and_columns(notes):
    conn = Recording(notes)
    got = dense(conn, FakeIndex([(EP + 12, 0.5)]), row_id_col="embedding_id", id_key="title",
                select_sql="SELECT t.title, t.embedding_id, t.owner FROM notes t")
    assert conn.calls == [("SELECT t.title, t.embedding_id, t.owner FROM notes t WHERE t.embedding_id IN (?)",
                           (12,))]
    assert [(c.id, c.metadata) for c in got] == [("coffee", {"owner": "bob"})]
    conn = Recording(notes)
    dense(conn, FakeIndex([(EP + 1, 0.5), (EP + 2, 0.4), (EP + 3, 0.3)]))
    assert conn.calls[0][0] == "SELECT t.* FROM notes t WHERE t.id IN (?,?,?)"


@pytest.mark.parametrize("row_id", spaced("1"), ids=text_id)
def test_dense_recall_reads_a_row_id_text_as_int_does(row_id):
    conn = db.connect(":memory:")
    conn.executescript("CREATE TABLE t (id INTEGER, title TEXT, shown TEXT)")
    conn.execute("INSERT INTO t VALUES (1, 'one', ?)", (row_id,))
    # The rows are chosen by t.id; the row id read back is the text the statement gives.
    search = lambda: recall.dense_recall(conn, FakeIndex([(EP + 1, 0.5)]), table="t", prefix=EP, qvec=Q, limit=5,
                                         id_key="title", select_sql="SELECT t.title, t.shown AS id FROM t")
    if host_int(row_id) is None:
        with pytest.raises(ValueError, match="not an integer"):
            search()
    else:
        assert ids(search()) == ["one"]


@pytest.mark.parametrize("kw, error", [
    ({"table": "missing"}, sqlite3.OperationalError),
    ({"select_sql": "SELECT t.title FROM notes t"}, IndexError),   # rows without row_id_col
    ({"id_key": "nope"}, KeyError),
    ({"allowed_row_ids": ["x"]}, ValueError),
    ({"allowed_row_ids": [None]}, TypeError),
    ({"select_sql": 3}, TypeError),
])
def test_dense_recall_errors(notes, kw, error):
    kw = {"table": "notes", **kw}
    with pytest.raises(error):
        recall.dense_recall(notes, FakeIndex([(EP + 1, 0.5)]), prefix=EP, qvec=Q, limit=5, **kw)


def test_dense_recall_search_errors_propagate(notes, faiss):
    with pytest.raises(ValueError):
        dense(notes, faiss, qvec=np.ones(3, dtype=np.float32))  # not the index's width

    class Broken:
        def search_vec(self, *a, **k):
            raise RuntimeError("index down")
    with pytest.raises(RuntimeError, match="index down"):
        dense(notes, Broken())


@pytest.mark.parametrize("similarity", [
    "0.83", " 0.5\n", "1_0.5", "-inf", np.float32(0.25), 1, True, Decimal("0.75"), Fraction(1, 4),
    "high", "", None, [0.5], b"0.5",
])
def test_dense_recall_reads_a_similarity_as_float_does(notes, similarity):
    index = FakeIndex([(EP + 1, similarity)])
    try:
        expected = float(similarity)
    except Exception as e:  # noqa: BLE001 - the host's own error is the one expected
        with pytest.raises(type(e), match=re.escape(str(e))):
            dense(notes, index)
        return
    [c] = dense(notes, index)
    assert c.score == min(1.0, max(0.0, 1.0 - (1.0 - expected)))


def test_recall_through_proxies_of_our_connection_and_index(tmp_path, faiss, proxy_of):
    ours = db.connect(str(tmp_path / "notes.db"))
    ours.executescript(NOTES)
    conn, index = proxy_of(ours), proxy_of(faiss)
    assert ids(sparse(conn, "tea")) == ["3", "1", "2"]
    assert ids(dense(conn, index)) == ["1", "2", "3"]
    assert set(conn.calls) == {"execute"} and index.calls == ["search_vec"]
    ours.close()


def cand(i, score, source="s"):
    return Candidate(id=str(i), score=score, source=source, metadata={"from": source})


@pytest.mark.parametrize("a, b, expected", [
    ([], [], []),
    ([cand(1, 0.5, "a")], [cand(1, 0.5, "b")], [("1", 0.5, "a")]),
    ([cand(1, 0.5, "a")], [cand(1, 0.7, "b")], [("1", 0.7, "b")]),
    ([cand(1, 0.2, "x"), cand(1, 0.4, "y"), cand(1, 0.4, "z")], [], [("1", 0.4, "y")]),
    ([cand("k", 7.5, "keyword"), cand(2, 0.3)], [cand(3, 0.9, "vector"), cand("k", 0.99, "vector")],
     [("k", 7.5, "keyword"), ("3", 0.9, "vector"), ("2", 0.3, "s")]),
    ([cand("b", 0.1), cand("c", 0.5)], [cand("b", 0.5, "late")], [("b", 0.5, "late"), ("c", 0.5, "s")]),
])
def test_merge_by_id_max(a, b, expected):
    before = (list(a), list(b))
    got = recall.merge_by_id_max(a, b)
    assert [(c.id, c.score, c.source) for c in got] == expected
    assert all(any(c is x for x in a + b) for c in got) and (a, b) == before


def test_merge_by_id_max_holds_the_id_texts_it_makes(fresh_python):
    """str() of an id that is no str, and an id property's new str, live only as long as the merge
    holds them; large ones are handed back to the system when freed."""
    result = fresh_python("""
        from korvel_core.search import recall

        BIG = 1 << 26

        class Id:
            def __init__(self, letter):
                self.letter = letter

            def __str__(self):
                return self.letter * BIG

        class Hit:
            def __init__(self, letter, score, fresh):
                self.letter, self.score, self.fresh = letter, score, fresh

            @property
            def id(self):
                return self.letter * BIG if self.fresh else Id(self.letter)

        a = [Hit("x", 0.1, False), Hit("y", 0.5, True), Hit("x", 0.3, True)]
        b = [Hit("y", 0.2, False), Hit("z", 0.4, False)]
        print([(h.letter, h.score) for h in recall.merge_by_id_max(a, b)])
    """)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "[('y', 0.5), ('z', 0.4), ('x', 0.3)]"


@pytest.mark.parametrize("a, error", [
    ([object()], AttributeError),
    ([types.SimpleNamespace(id="1", score=None)], TypeError),
])
def test_merge_by_id_max_errors(a, error):
    with pytest.raises(error):
        recall.merge_by_id_max(a, [cand(2, 0.5)])


# ---- query vectors ----------------------------------------------------------------------------

@pytest.mark.parametrize("result, expected", [
    (np.array([[0.5, 0.25], [9, 9]], dtype=np.float64), [0.5, 0.25]),
    (np.zeros((0, 2), dtype=np.float32), []),
    ([[1, 2]], [1.0, 2.0]),
])
def test_embed_query(monkeypatch, result, expected):
    calls = []
    monkeypatch.setattr(recall, "embed", lambda texts: calls.append(texts) or result)
    got = recall.embed_query("where is my tea?")
    assert calls == [["where is my tea?"]]
    assert isinstance(got, np.ndarray) and got.dtype == np.float32 and got.ndim == 1 and got.tolist() == expected


def test_embed_query_errors_propagate(monkeypatch):
    def refuse(texts):
        raise ConnectionError("no model")
    monkeypatch.setattr(recall, "embed", refuse)
    with pytest.raises(ConnectionError):
        recall.embed_query("q")


def test_aembed_query_embeds_on_a_worker_thread(monkeypatch):
    threads = []
    monkeypatch.setattr(recall, "embed", lambda texts: threads.append(threading.get_ident()) or [[1.0, 2.0]])

    async def main():
        return await recall.aembed_query("q")
    got = asyncio.run(main())
    assert got.tolist() == [1.0, 2.0] and threads and threads[0] != threading.get_ident()


def test_embed_query_with_the_model_layer():
    qvec = recall.embed_query("green tea in the morning")
    assert qvec.shape == (vs.EMBED_DIM,) and qvec.dtype == np.float32


# ---- rerank provider --------------------------------------------------------------------------

@pytest.fixture
def cross_encoder(monkeypatch):
    """A cross-encoder module whose rerank_ce answers with the pairs the test sets."""
    module = types.ModuleType("korvel_core.search.cross_encoder")
    module.calls, module.pairs, module.threads = [], None, []

    def rerank_ce(query, documents, third):
        module.calls.append((query, documents, third))
        module.threads.append(threading.get_ident())
        if isinstance(module.pairs, Exception):
            raise module.pairs
        return module.pairs if module.pairs is not None else [(i, 1.0 / (i + 1)) for i in range(len(documents))]
    module.rerank_ce = rerank_ce
    monkeypatch.setitem(sys.modules, "korvel_core.search.cross_encoder", module)
    return module


def rerank(provider, query, documents, **kw):
    return asyncio.run(provider.rerank(query, documents, **kw))


def test_rerank_result_is_a_two_field_record():
    r = recall.RerankResult(2, "0.9")
    assert (r.index, r.score) == (2, "0.9") and r == recall.RerankResult(index=2, score="0.9")
    assert repr(r) == "RerankResult(index=2, score='0.9')"
    with pytest.raises(TypeError):
        recall.RerankResult(1)


@pytest.mark.parametrize("instruction, sent", [(None, "q"), ("", "q"), ("Judge.", "Judge.\nq")])
def test_rerank_sends_the_instruction_line_then_the_query(cross_encoder, instruction, sent):
    got = rerank(recall.CrossEncoderRerankProvider(), "q", ("a", "b"), instruction=instruction)
    assert cross_encoder.calls == [(sent, ["a", "b"], None)]
    assert [(r.index, r.score) for r in got] == [(0, 1.0), (1, 0.5)]
    assert cross_encoder.threads[0] != threading.get_ident()


@pytest.mark.parametrize("pairs, expected", [
    ([(1, 0.2), (0, 0.9)], [(1, 0.2), (0, 0.9)]),            # the cross-encoder's order
    ([(2, 0.7)], [(2, 0.7)]),                                # fewer pairs than documents
    ([(9, 1), (-1, "x"), (0, 0.1), (0, 0.3)], [(9, 1), (-1, "x"), (0, 0.1), (0, 0.3)]),  # passed through
    (iter([[1, 0.5]]), [(1, 0.5)]),
])
def test_rerank_reports_the_pairs_as_given(cross_encoder, pairs, expected):
    cross_encoder.pairs = pairs
    got = rerank(recall.CrossEncoderRerankProvider(), "q", ["a", "b", "c"])
    assert [(r.index, r.score) for r in got] == expected and all(type(r) is recall.RerankResult for r in got)


@pytest.mark.parametrize("pairs, error", [
    ([(0, 0.5), (1, 0.5, "extra")], ValueError),
    ([(0,)], ValueError),
    ([5], TypeError),
    (KeyError("model"), KeyError),
])
def test_rerank_errors(cross_encoder, pairs, error):
    cross_encoder.pairs = pairs
    with pytest.raises(error):
        rerank(recall.CrossEncoderRerankProvider(), "q", ["a", "b"])


def test_rerank_of_nothing_needs_no_cross_encoder(monkeypatch):
    monkeypatch.setitem(sys.modules, "korvel_core.search.cross_encoder", None)
    provider = recall.CrossEncoderRerankProvider()
    assert rerank(provider, "q", []) == []
    with pytest.raises(ImportError):
        rerank(provider, "q", ["a"])


def test_default_provider_is_made_once(monkeypatch):
    monkeypatch.setattr(recall, "_DEFAULT_PROVIDER", None)
    first = recall.default_rerank_provider()
    assert isinstance(first, recall.CrossEncoderRerankProvider)
    assert recall.default_rerank_provider() is first and recall._DEFAULT_PROVIDER is first


# ---- rerank functions -------------------------------------------------------------------------

class FakeProvider:
    def __init__(self, results):
        self.results, self.calls = results, []

    async def rerank(self, query, documents, *, instruction=None):
        self.calls.append((query, documents, instruction))
        return [recall.RerankResult(i, s) for i, s in self.results]


CANDS = [Candidate(id=str(i), score=0.0, source="keyword", metadata=md) for i, md in enumerate([
    {"text": "first", "name": "grep", "description": "find text", "task_intent": "fix", "approach": "bisect"},
    {"text": None, "name": "", "description": "", "task_intent": 0, "approach": "retry"},
    {"name": 0, "description": "only desc"},
])]


@pytest.mark.parametrize("results, expected", [
    ([(2, 0.9), (0, 0.5)], [("2", 0.9), ("0", 0.5)]),
    ([(3, 1.0), (-1, 1.0), (1, 0.2)], [("1", 0.2)]),
    ([(1, 0.4), (1, 0.3)], [("1", 0.4), ("1", 0.3)]),
    ([(0, 1), (2, "0.25")], [("0", 1.0), ("2", 0.25)]),
    ([], []),
])
def test_rerank_fn_copies_the_scored_candidates_in_the_providers_order(results, expected):
    provider = FakeProvider(results)
    fn = recall.build_rerank_fn(provider, text_field="text")
    got = asyncio.run(fn("query", CANDS))
    assert [(c.id, c.score) for c in got] == expected and all(type(c.score) is float for c in got)
    assert provider.calls == [("query", ["first", "None", ""], None)]
    assert all(c.source == "keyword" and c.metadata is CANDS[int(c.id)].metadata for c in got)
    assert all(c.score == 0.0 for c in CANDS)


def test_rerank_fn_of_no_candidates_calls_nothing():
    provider = FakeProvider([(0, 1.0)])
    for fn in (recall.build_rerank_fn(provider, text_field="text"), recall.build_skill_rerank_fn(provider),
               recall.build_case_rerank_fn(provider)):
        assert asyncio.run(fn(query="q", candidates=iter([]))) == []
    assert provider.calls == []


@pytest.mark.parametrize("builder, passages, instruction", [
    (recall.build_skill_rerank_fn, ["Agent Skill: grep - find text", "Agent Skill: ", "Agent Skill: only desc"],
     recall._SKILL_INSTRUCTION),
    (recall.build_case_rerank_fn, ["Agent Case: fix - bisect", "Agent Case: retry", "Agent Case: "],
     recall._CASE_INSTRUCTION),
])
def test_skill_and_case_passages(builder, passages, instruction):
    provider = FakeProvider([(0, 0.5)])
    asyncio.run(builder(provider)("q", CANDS))
    assert provider.calls == [("q", passages, instruction)]


@pytest.mark.parametrize("md, passage", [
    ({"name": "grep", "description": ""}, "Agent Skill: grep"),
    ({}, "Agent Skill: "),
    ({"name": None, "description": 0}, "Agent Skill: "),
    ({"name": 5, "description": ["x"]}, "Agent Skill: 5 - ['x']"),
])
def test_skill_passage(md, passage):
    assert recall._skill_passage(md) == passage


def test_case_passage():
    assert recall._case_passage({"task_intent": "fix", "approach": "bisect"}) == "Agent Case: fix - bisect"
    assert recall._case_passage({"approach": "bisect"}) == "Agent Case: bisect"


def test_passage_rerank_fn_uses_the_given_passage():
    provider = FakeProvider([(1, 0.5)])
    fn = recall._build_passage_rerank_fn(provider, lambda md: str(sorted(md)), "inst")
    got = asyncio.run(fn("q", CANDS[:2]))
    assert provider.calls[0][1] == [str(sorted(CANDS[0].metadata)), str(sorted(CANDS[1].metadata))]
    assert provider.calls[0][2] == "inst" and ids(got) == ["1"]


def test_rerank_fn_errors_propagate():
    class Failing:
        async def rerank(self, *a, **k):
            raise TimeoutError("slow")
    with pytest.raises(TimeoutError):
        asyncio.run(recall.build_rerank_fn(Failing(), text_field="text")("q", CANDS))
    with pytest.raises(ValueError):
        asyncio.run(recall.build_rerank_fn(FakeProvider([(0, "high")]), text_field="text")("q", CANDS))

    def bad_passage(md):
        raise LookupError("no passage")
    with pytest.raises(LookupError):
        asyncio.run(recall._build_passage_rerank_fn(FakeProvider([]), bad_passage, "i")("q", CANDS))


def test_builders_take_the_shared_provider_once(cross_encoder, monkeypatch):
    monkeypatch.setattr(recall, "_DEFAULT_PROVIDER", None)
    fn = recall.build_skill_rerank_fn()
    shared = recall._DEFAULT_PROVIDER
    assert isinstance(shared, recall.CrossEncoderRerankProvider)
    monkeypatch.setattr(recall, "_DEFAULT_PROVIDER", None)  # the function keeps the provider it took
    cross_encoder.pairs = [(1, 0.8)]
    got = asyncio.run(fn("find files", CANDS))
    assert [(c.id, c.score) for c in got] == [("1", 0.8)]
    assert cross_encoder.calls[0][0] == recall._SKILL_INSTRUCTION + "\nfind files"


def test_rerank_fns_run_concurrently(cross_encoder):
    fn = recall.build_rerank_fn(recall.CrossEncoderRerankProvider(), text_field="text")

    async def main():
        return await asyncio.gather(*(fn(f"q{i}", CANDS) for i in range(5)))
    results = asyncio.run(main())
    assert len(results) == 5 and sorted(c[0] for c in cross_encoder.calls) == [f"q{i}" for i in range(5)]


def test_stand_in_cross_encoder_ranks_by_shared_words():
    from korvel_core.search.cross_encoder import rerank_ce
    pairs = rerank_ce("trip to Lisbon", ["cooking pasta", "a Lisbon trip plan", "Lisbon by train"], None)
    assert [i for i, _ in pairs] == [1, 2, 0] and pairs[2][1] == 0.0
    assert rerank_ce("q", [], None) == []


def test_recall_from_many_threads_on_one_connection(notes, faiss):
    from concurrent.futures import ThreadPoolExecutor
    if isinstance(notes, sqlite3.Connection):
        pytest.skip("a plain sqlite3 connection belongs to the thread that made it")

    def both(i):
        return (ids(sparse(notes, "tea coffee" if i % 2 else "self-portrait")), ids(dense(notes, faiss)))
    expected = [both(i) for i in range(2)]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(both, range(40))) == expected * 20
