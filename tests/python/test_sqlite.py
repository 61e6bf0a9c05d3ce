import collections
import functools
import signal
import sqlite3
import textwrap
import threading
import time
import types

import pytest

from korvel_core.store import sqlite as db
from other_connection import committed
from pending_signal import MANY_WORDS, SLOW_QUESTION, Alarm, ctrl_c_while_prepared, fill_slowly_searched, interrupted


def episode(conn, **overrides):
    fields = dict(title="Trip", content="We planned the trip", subject="ana", session_id="s1",
                  session_date="2024-05-01", created_at="2024-05-01T10:00:00Z", content_hash="h")
    fields.update(overrides)
    return db.upsert_episode(conn, **fields)


def fts_rows(conn, match):
    return [r[0] for r in conn.execute(
        "SELECT rowid FROM episodes_fts WHERE episodes_fts MATCH ? ORDER BY rowid", (match,))]


# --- connect and schema ------------------------------------------------------------------------

SCHEMA_OBJECTS = [
    ("table", "turns"), ("index", "idx_turns_session"), ("table", "sessions"),
    ("index", "idx_sessions_date"), ("table", "episodes"), ("index", "idx_ep_session"),
    ("index", "idx_ep_subject"), ("index", "idx_ep_session_subject_cell"), ("table", "episodes_fts"),
    ("trigger", "ep_ai"), ("trigger", "ep_au"), ("trigger", "ep_ad"), ("table", "profile_items"),
    ("index", "idx_prof_key"), ("index", "idx_prof_subject"),
]


def test_connect_creates_folders_file_and_schema(tmp_path):
    path = tmp_path / "a" / "b" / "mem.db"
    conn = db.connect(str(path))
    assert path.exists()
    present = {(r["type"], r["name"]) for r in conn.execute("SELECT type, name FROM sqlite_master")}
    assert set(SCHEMA_OBJECTS) <= present
    assert conn.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert conn.in_transaction is False
    conn.close()


def test_connect_accepts_path_objects_and_keeps_rows(tmp_path):
    path = tmp_path / "mem.db"
    conn = db.connect(path)
    with db.tx(conn):
        episode(conn)
    second = db.connect(str(path))  # a second connection on the same file
    assert [r["title"] for r in db.recent_episodes(second, 10)] == ["Trip"]
    conn.close()
    again = db.connect(str(path))
    assert len(db.recent_episodes(again, 10)) == 1


def test_connect_refuses_a_path_with_a_null_byte(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        db.connect(str(tmp_path / "sub" / "mem.db\0other"))
    assert list(tmp_path.iterdir()) == []


def test_schema_runs_the_statements_in_order():
    positions = [db.SCHEMA.index(f" {name} ") for _, name in SCHEMA_OBJECTS]
    assert positions == sorted(positions)
    assert db.SCHEMA.index("journal_mode=WAL") < db.SCHEMA.index("synchronous=NORMAL") < positions[0]


def test_embedding_prefixes():
    assert [db.EMBED_PREFIX_EPISODE, db.EMBED_PREFIX_ATOMIC_FACT, db.EMBED_PREFIX_KNOWLEDGE_TOPIC,
            db.EMBED_PREFIX_AGENT_CASE, db.EMBED_PREFIX_AGENT_SKILL,
            db.EMBED_PREFIX_EPISODE_SUBJECT] == [5 * 10**9, 6 * 10**9, 7 * 10**9, 8 * 10**9,
                                                 9 * 10**9, 10 * 10**9]


# --- the connection behaves like the host's sqlite3 connection -------------------------------

def test_rows_cursor_and_counters(conn):
    cur = conn.execute("INSERT INTO sessions(id, session_date, full_text) VALUES (?, ?, ?)",
                       ("s1", "2024-01-01", None))
    assert cur.rowcount == 1 and isinstance(cur.lastrowid, int)
    conn.executemany("INSERT INTO sessions(id, session_date) VALUES (?, ?)",
                     [("s2", "2024-01-02"), ("s3", "2024-01-03")])
    cur = conn.execute("SELECT id, session_date AS day, full_text FROM sessions ORDER BY id")
    assert cur.rowcount == -1
    assert [d[0] for d in cur.description] == ["id", "day", "full_text"]
    first = cur.fetchone()
    assert (first[0], first["DAY"], first[-1], first[1:]) == ("s1", "2024-01-01", None,
                                                             ("2024-01-01", None))
    assert dict(first) == {"id": "s1", "day": "2024-01-01", "full_text": None}
    assert first.keys() == ["id", "day", "full_text"] and len(first) == 3
    assert [r["id"] for r in cur] == ["s2", "s3"]
    assert cur.fetchone() is None and cur.fetchall() == []
    with pytest.raises(IndexError):
        first["missing"]
    with pytest.raises(IndexError):
        first[3]


@pytest.mark.parametrize("key, message", [
    (1.5, "Index must be int or string"), (None, "Index must be int or string"),
    (b"id", "Index must be int or string"), (2**70, "cannot fit"), (-4, "out of range"),
])
def test_row_refuses_other_keys_with_index_error(conn, key, message):
    row = conn.execute("SELECT 1 AS id, 2 AS day, 3 AS full_text").fetchone()
    with pytest.raises(IndexError, match=message):
        row[key]


@pytest.mark.parametrize("value", [None, 7, -2**63, 2**63 - 1, 1.5, "tëxt", b"\x00\x01", b""])
def test_values_round_trip_with_storage_types(conn, value):
    assert conn.execute("SELECT ?", (value,)).fetchone()[0] == value


def test_named_parameters(conn):
    row = conn.execute("SELECT :a + :b AS s", {"a": 2, "b": 3}).fetchone()
    assert row["s"] == 5


class Overriding(dict):
    def __getitem__(self, key):
        return 7


class Missing(dict):
    def __missing__(self, key):
        return 9


class Refusing(dict):
    def __init__(self, error):
        super().__init__(a=1)
        self.error = error

    def __getitem__(self, key):
        raise self.error


# Named parameters, bound as Python's sqlite3 binds them: each of the statement's names looked up
# with the mapping's own subscript, nothing else read, a refused value named by its position.
NAMED_PARAMETERS = {
    "a key the statement never names": ("SELECT :a", lambda: {"a": 1, "b": object()}),
    "a refused value": ("SELECT :a, :b", lambda: {"a": 1, "b": object()}),
    "defaultdict": ("SELECT :a", lambda: collections.defaultdict(int)),
    "Counter": ("SELECT :a", lambda: collections.Counter()),
    "__getitem__ of a subclass": ("SELECT :a", lambda: Overriding(a=1)),
    "__missing__ of a subclass": ("SELECT :a, :b", lambda: Missing(b=2)),
    "KeyError of a subclass": ("SELECT :a", lambda: Refusing(KeyError("a"))),
    "another error of a subclass": ("SELECT :a", lambda: Refusing(ValueError("boom"))),
    "missing name": ("SELECT :a", lambda: {}),
    "missing numbered name": ("SELECT :a, ?2", lambda: {"a": 1}),
    "every prefix": ("SELECT :a, @b, $c", lambda: {"a": 1, "b": 2, "c": 3}),
    "nameless parameter": ("SELECT ?", lambda: {"a": 1}),
    "too large": ("SELECT :a", lambda: {"a": 2**70}),
    "not a dict": ("SELECT :a", lambda: types.MappingProxyType({"a": 1})),
}


@pytest.mark.parametrize("sql, params", NAMED_PARAMETERS.values(), ids=NAMED_PARAMETERS.keys())
def test_named_parameters_bind_as_sqlite3_binds_them(conn, sql, params):
    def outcome(connection):
        try:
            return [tuple(r) for r in connection.execute(sql, params()).fetchall()]
        except Exception as e:
            return type(e).__name__, str(e)
    host = sqlite3.connect(":memory:")
    try:
        assert outcome(conn) == outcome(host)
    finally:
        host.close()


def test_executemany_looks_each_dicts_names_up(conn):
    conn.execute("CREATE TABLE t (a, b)")
    with pytest.warns(DeprecationWarning) as warned:  # by the sequence, once for each name
        conn.executemany("INSERT INTO t VALUES (:a, :b)", [{"a": 1, "b": 2}, Missing(a=3), (5, 6)])
    assert [str(w.message)[:16] for w in warned] == ["Binding 1 (':a')", "Binding 2 (':b')"]
    assert [tuple(r) for r in conn.execute("SELECT a, b FROM t ORDER BY rowid")] == [(1, 2), (3, 9), (5, 6)]


@pytest.mark.parametrize("sql, params, error, message", [
    ("SELECT ?", (), sqlite3.ProgrammingError, "Incorrect number of bindings"),
    ("SELECT ?", ([1],), sqlite3.ProgrammingError, "type 'list' is not supported"),
    ("SELECT * FROM nowhere", (), sqlite3.OperationalError, "no such table"),
    ("SELECT 1; SELECT 2", (), sqlite3.ProgrammingError, "one statement at a time"),
    ("SELECT :a", {"b": 1}, sqlite3.ProgrammingError, "binding parameter :a"),
    ("INSERT INTO sessions(id, session_date) VALUES (NULL, NULL)", (), sqlite3.IntegrityError,
     "NOT NULL"),
])
def test_errors_are_the_host_classes(conn, sql, params, error, message):
    with pytest.raises(error, match=message):
        conn.execute(sql, params)


# A value that cannot be bound is named as the caller passed it, not by its place in a
# statement the caller never saw; execute() keeps sqlite3's numbering of its own parameters.
UNBINDABLE = [
    (lambda c: db.insert_turn(c, {}, "d", 0, "user", "x"), "'session_id': type 'dict'"),
    (lambda c: db.insert_turn(c, "s", "d", 0, "user", ["x"]), "'content': type 'list'"),
    (lambda c: db.upsert_session(c, "s", "d", {}), "'full_text': type 'dict'"),
    (lambda c: db.upsert_profile_item(c, subject="ana", category="c", trait="t", description="d", basis=[],
                                      evidence="e", kind="k", updated_at="u"), "'basis': type 'list'"),
    (lambda c: db.get_profile(c, []), "'subject': type 'list'"),
    (lambda c: episode(c, title={}), "'title': type 'dict'"),
    (lambda c: db.set_episode_embedding(c, 1, []), "'embedding_id': type 'list'"),
    (lambda c: db.get_episodes(c, [1, {}]), "'ids\\[1\\]': type 'dict'"),
    (lambda c: db.episode_embedding_ids(c, {}), "'owner': type 'dict'"),
    (lambda c: db.delete_episode(c, {}), "'episode_id': type 'dict'"),
    (lambda c: db._order_by_ids([{"id": 1}, {"id": {}}], [1], "id"), "'rows\\[1\\]': type 'dict'"),
    (lambda c: db._order_by_ids([], [1, 2, []], "id"), "'ids\\[2\\]': type 'list'"),
    (lambda c: c.execute("SELECT :b, :a", {"a": {}, "b": 1}), "2: type 'dict'"),
    (lambda c: c.execute("SELECT ?, ?", (1, {})), "2: type 'dict'"),
]


@pytest.mark.parametrize("call, named", UNBINDABLE, ids=[n for _, n in UNBINDABLE])
def test_a_value_that_cannot_be_bound_is_named_as_the_caller_passed_it(conn, call, named):
    with pytest.raises(sqlite3.ProgrammingError, match=f"^Error binding parameter {named} is not supported$"):
        call(conn)


def test_undecodable_text_is_an_operational_error(conn):
    cur = conn.execute("SELECT CAST(x'61ff' AS TEXT) AS t")
    with pytest.raises(sqlite3.OperationalError, match="^Could not decode to UTF-8 column 't' with text 'a\ufffd'$"):
        cur.fetchone()


def test_integer_overflow_is_refused(conn):
    with pytest.raises(OverflowError):
        conn.execute("SELECT ?", (2**63,))


class Index:
    """An integer through __index__ only; `value` an exception to raise instead."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_a_parameter_binds_as_its_index(conn):
    assert conn.execute("SELECT ?", (Index(7),)).fetchone()[0] == 7
    with pytest.raises(LookupError, match="no index here"):
        conn.execute("SELECT ?", (Index(LookupError("no index here")),))


# ---- hostile parameters -----------------------------------------------------------------------
# Each program runs in a fresh interpreter, where reading freed memory (a name, an item, a list's
# slots or bytes beside a buffer) ends that program rather than the test run. Objects of BIG bytes
# are handed back to the system when freed, so that a read after the free fails in any build.

BIG = 1 << 26
HOSTILE = f"""
    import collections.abc, sqlite3
    import numpy as np
    from korvel_core.store import sqlite as db

    BIG = {BIG}

    class Clearing:
        # An integer whose __index__ empties the container it came from.
        def __init__(self, value, container=None):
            self.value, self.container = value, container

        def __index__(self):
            self.container.clear()
            return self.value

    class Fresh(collections.abc.Sequence):
        # A sequence whose every read makes a new item that only the reader holds.
        def __init__(self, *sizes):
            self.sizes = sizes

        def __len__(self):
            return len(self.sizes)

        def __getitem__(self, i):
            return "x" * self.sizes[i]

    def outcome(conn, make_params, sql):
        try:
            row = conn.execute(sql, make_params()).fetchone()
        except Exception as e:
            return type(e).__name__
        return [len(v) if isinstance(v, (str, bytes)) and len(v) > 64 else v for v in row]
"""


def run_hostile(fresh_python, code):
    result = fresh_python(textwrap.dedent(HOSTILE) + textwrap.dedent(code))
    assert result.returncode == 0, result.stderr[-3000:]
    return [eval(line) for line in result.stdout.splitlines()]


def test_a_mapping_emptied_while_its_values_convert_binds_what_it_held(fresh_python):
    # The pair that empties the mapping comes first; its name is the mapping's alone.
    [got] = run_hostile(fresh_python, """
        def params():
            held = {}
            held.update({"n" * BIG: Clearing(7, held), "b": 2})
            return held
        print(repr(outcome(db.connect(":memory:"), params, "SELECT :b")))
    """)
    assert got == [2]


HOSTILE_SEQUENCES = {
    "new items at each read": ("lambda: Fresh(BIG, 3)", "SELECT ?, ?"),
    "step of two": ("lambda: (memoryview(b'abcdefgh')[::2],)", "SELECT ?"),
    "reversed": ("lambda: (memoryview(b'abcdefgh')[::-1],)", "SELECT ?"),
    "large reversed": ("lambda: (memoryview(bytes(BIG))[::-1],)", "SELECT ?"),
    "broadcast": ("lambda: (np.broadcast_to(np.arange(4, dtype=np.uint8), (BIG >> 2, 4)),)", "SELECT ?"),
    "column of a matrix": ("lambda: (np.zeros((BIG >> 6, 4), dtype=np.uint8)[:, 1],)", "SELECT ?"),
    "contiguous": ("lambda: (memoryview(b'abcdefgh')[2:5], bytearray(b'xy'), np.arange(3, dtype=np.int16))",
                   "SELECT ?, ?, ?"),
}


@pytest.mark.parametrize("params, sql", HOSTILE_SEQUENCES.values(), ids=HOSTILE_SEQUENCES.keys())
def test_hostile_positional_parameters_are_refused_or_bound_as_sqlite3_does(fresh_python, params, sql):
    host, ours = run_hostile(fresh_python, f"""
        for conn in (sqlite3.connect(":memory:"), db.connect(":memory:")):
            print(repr(outcome(conn, {params}, {sql!r})))
    """)
    assert ours == host


def test_a_sequence_that_an_item_empties_fails_on_the_position_it_no_longer_has(conn):
    params = []

    class Emptying:
        def __index__(self):
            params.clear()
            return 1

    params.extend([Emptying(), 2])
    with pytest.raises(IndexError):
        conn.execute("SELECT ?, ?", params)


# Host code that runs while a cursor's rows are read: each in a fresh interpreter, where a
# statement used after its reset, or a wait for itself, ends or hangs that program only.
READ_WHILE_HOST_CODE_RUNS = """
    import gc, signal, sqlite3
    from korvel_core.store import sqlite as db
    from pending_signal import signalled

    conn = db.connect(":memory:")
    conn.execute("CREATE TABLE t (x INTEGER)")
    conn.executemany("INSERT INTO t VALUES (?)", ((i,) for i in range(3000)))
    cur = conn.execute("SELECT x FROM t")
    taken, counts, refused = [], [], []

    def use_the_connection():
        counts.append(conn.execute("SELECT count(*) FROM t").fetchone()[0])
        try:
            row = cur.fetchone()
            if row is not None:
                taken.append(row[0])
        except sqlite3.ProgrammingError as e:
            refused.append(str(e))
    {body}
    print(sorted(read + taken) == list(range(3000)), set(counts), set(refused), len(taken) > 0)
"""


def test_a_finalizer_that_runs_between_fetches_may_use_the_connection_and_the_cursor(fresh_python):
    # Each finalizer leaves a new object for the next collection, and a collection runs at nearly
    # every step of the loop: finalizers run all through it.
    result = fresh_python(READ_WHILE_HOST_CODE_RUNS.format(body="""
    class Finalized:
        left = 400

        def __init__(self):
            self.cycle = self  # only the garbage collector frees it

        def __del__(self):
            use_the_connection()
            if Finalized.left:
                Finalized.left -= 1
                Finalized()

    Finalized()
    gc.set_threshold(1)
    read = [row[0] for row in cur]
    gc.set_threshold(700)
    """), timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split("\n")[:1] == ["True {3000} set() True"]


def test_a_signal_handler_that_runs_between_fetches_may_use_the_connection_and_the_cursor(fresh_python):
    result = fresh_python(READ_WHILE_HOST_CODE_RUNS.format(body="""
    read = []
    with signalled(signal.SIGUSR1, lambda number, frame: use_the_connection(), period=0.001):
        for row in cur:
            read.append(row[0])
            for _ in range(200):  # Python steps between fetches, where the handler runs
                pass
    """), timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split("\n")[:1] == ["True {3000} set() True"]


def test_order_by_ids_reads_lists_that_their_items_empty(fresh_python):
    # Lists of BIG bytes of slots, so that the slots of an emptied list are gone at once.
    got = run_hostile(fresh_python, """
        class Row(dict):
            def __getitem__(self, key):
                rows.clear()
                return dict.__getitem__(self, key)

        plain = {"k": 2}
        rows = [Row(k=1)] + [plain] * (BIG >> 3)
        ordered = db._order_by_ids(rows, [2, 1], "k")
        print(repr([dict(r)["k"] for r in ordered]))
        ids = [1] * (BIG >> 3)
        ids[0] = Clearing(2, ids)
        print(len(db._order_by_ids([{"k": 1}, {"k": 2}], ids, "k")))
    """)
    assert got == [[2, 1], BIG >> 3]


@pytest.mark.parametrize("call", [
    lambda: db.get_profile(None, "ana"),
    lambda: db.insert_turn(None, "s", "d", 0, "user", "x"),
    lambda: db.fts_search_episodes(None, "plan", 5),
    lambda: db.delete_episode(None, 1),
    lambda: db.tx(None).__enter__(),
])
def test_a_missing_connection_is_an_attribute_error(call):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute"):
        call()


def test_closed_connection_refuses_work(tmp_path):
    conn = db.connect(str(tmp_path / "x.db"))
    conn.close()
    with pytest.raises(sqlite3.ProgrammingError, match="closed database"):
        conn.execute("SELECT 1")


@pytest.mark.parametrize("size, arraysize, count", [(2, 1, 2), (None, 1, 1), (None, 2, 2),
                                                     (0, 1, 3), (-1, 1, 3), (None, 0, 3)])
def test_fetchmany_sizes(conn, size, arraysize, count):
    cur = conn.execute("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3")
    cur.arraysize = arraysize
    rows = cur.fetchmany() if size is None else cur.fetchmany(size)
    assert len(rows) == count


@pytest.mark.parametrize("size, error", [(2 ** 63, OverflowError), (-2 ** 63 - 1, OverflowError),
                                         (1.5, TypeError), ("2", TypeError)])
def test_fetchmany_refuses_a_size_that_is_no_64_bit_integer(conn, size, error):
    cur = conn.execute("SELECT 1")
    with pytest.raises(error):
        cur.fetchmany(size)
    assert [tuple(r) for r in cur.fetchall()] == [(1,)]


@pytest.mark.parametrize("fetch", [lambda c: c.fetchone(), lambda c: c.fetchall(),
                                   lambda c: c.fetchmany(2), lambda c: next(c)])
def test_closed_cursor_refuses_fetches(conn, fetch):
    cur = conn.execute("SELECT 1 UNION ALL SELECT 2")
    cur.close()
    with pytest.raises(sqlite3.ProgrammingError, match="closed cursor"):
        fetch(cur)


# What a cursor (or the connection) does once its connection is closed, against sqlite3's in the
# same state: the outcome is the error's class and text, or the value when there is one.
AFTER_CLOSE = {
    "fetchone": lambda conn, cur: cur.fetchone(),
    "fetchmany": lambda conn, cur: cur.fetchmany(),
    "fetchmany(2)": lambda conn, cur: cur.fetchmany(2),
    "fetchall": lambda conn, cur: cur.fetchall(),
    "next": lambda conn, cur: next(cur),
    "list": lambda conn, cur: list(cur),
    "iter": lambda conn, cur: iter(cur) is cur,
    "execute": lambda conn, cur: cur.execute("SELECT 1"),
    "executemany": lambda conn, cur: cur.executemany("INSERT INTO t VALUES (?)", [(1,)]),
    "executescript": lambda conn, cur: cur.executescript("SELECT 1"),
    "description": lambda conn, cur: cur.description,
    "rowcount": lambda conn, cur: cur.rowcount,
    "arraysize": lambda conn, cur: cur.arraysize,
    "connection": lambda conn, cur: cur.connection is conn,
    "close": lambda conn, cur: cur.close(),
    "conn.cursor": lambda conn, cur: conn.cursor(),
    "conn.execute": lambda conn, cur: conn.execute("SELECT 1"),
    "conn.commit": lambda conn, cur: conn.commit(),
    "conn.close": lambda conn, cur: conn.close(),
    "conn.in_transaction": lambda conn, cur: conn.in_transaction,
    "with conn": lambda conn, cur: conn.__enter__() is conn,
}


def _closed_cursor(conn):
    cur = conn.execute("SELECT a FROM t")
    cur.close()
    return cur


CURSOR_STATES = {
    "after a query": lambda conn: conn.cursor().execute("SELECT a FROM t"),
    "from conn.execute": lambda conn: conn.execute("SELECT a FROM t"),
    "never used": lambda conn: conn.cursor(),
    "closed first": _closed_cursor,
}


def _after_close(connect, state, operation):
    conn = connect()
    conn.execute("CREATE TABLE t (a)")
    conn.executemany("INSERT INTO t VALUES (?)", [(1,), (2,), (3,)])
    conn.commit()
    cur = CURSOR_STATES[state](conn)
    conn.close()
    try:
        return "value", AFTER_CLOSE[operation](conn, cur)
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return type(e), str(e)


@pytest.mark.parametrize("state", CURSOR_STATES)
@pytest.mark.parametrize("operation", AFTER_CLOSE)
def test_a_closed_connection_refuses_what_sqlite3_refuses(tmp_path, state, operation):
    ours = _after_close(lambda: db.connect(str(tmp_path / "ours.db")), state, operation)
    theirs = _after_close(lambda: sqlite3.connect(tmp_path / "theirs.db"), state, operation)
    assert ours == theirs


def test_implicit_transactions(conn):
    conn.execute("SELECT * FROM turns").fetchall()
    assert not conn.in_transaction  # queries open none
    conn.execute("INSERT INTO sessions(id, session_date) VALUES ('s', 'd')")
    assert conn.in_transaction  # a data-changing statement opens one
    conn.rollback()
    assert not conn.in_transaction
    assert conn.execute("SELECT count(*) FROM sessions").fetchone()[0] == 0


@pytest.mark.parametrize("attribute", ["in_transaction", "total_changes"])
def test_state_reads_do_not_hold_up_other_threads(tmp_path, attribute):
    # A write waits for another connection's lock; a thread reading the connection's state
    # meanwhile must not keep the thread that would release that lock from running, or the
    # write gives up with "database is locked".
    path = str(tmp_path / "mem.db")
    conn = db.connect(path)
    other = sqlite3.connect(path, check_same_thread=False)
    other.execute("BEGIN IMMEDIATE")
    outcome = []

    def write():
        try:
            db.upsert_session(conn, "s1", "d", None)
            outcome.append("written")
        except sqlite3.OperationalError as e:
            outcome.append(str(e))

    writer = threading.Thread(target=write)
    writer.start()
    time.sleep(0.2)  # orders the steps: a pause too short only lets the test pass trivially
    reader = threading.Thread(target=lambda: getattr(conn, attribute))
    reader.start()
    time.sleep(0.2)
    other.rollback()
    writer.join()
    reader.join()
    assert outcome == ["written"]
    conn.rollback()


def test_write_outside_tx_is_visible_then_lost_on_close(tmp_path):
    path = str(tmp_path / "mem.db")
    conn = db.connect(path)
    db.upsert_session(conn, "s1", "2024-01-01", "text")
    assert conn.execute("SELECT count(*) FROM sessions").fetchone()[0] == 1
    conn.close()
    assert db.connect(path).execute("SELECT count(*) FROM sessions").fetchone()[0] == 0


# --- tx ----------------------------------------------------------------------------------------

def count_sessions(conn):
    return conn.execute("SELECT count(*) FROM sessions").fetchone()[0]


def test_tx_commits_and_yields_the_connection(conn):
    with db.tx(conn) as c:
        assert c is conn
        db.upsert_session(c, "s1", "d", None)
    assert not conn.in_transaction and count_sessions(conn) == 1


def test_tx_rolls_back_and_reraises(conn):
    with pytest.raises(ValueError, match="boom"):
        with db.tx(conn):
            db.upsert_session(conn, "s1", "d", None)
            raise ValueError("boom")
    assert count_sessions(conn) == 0 and not conn.in_transaction


def test_tx_lets_interrupts_pass_without_rollback(conn):
    with pytest.raises(KeyboardInterrupt):
        with db.tx(conn):
            db.upsert_session(conn, "s1", "d", None)
            raise KeyboardInterrupt
    assert conn.in_transaction and count_sessions(conn) == 1
    conn.rollback()


def test_inner_tx_commits_outer_writes(conn):
    with pytest.raises(RuntimeError):
        with db.tx(conn):
            db.upsert_session(conn, "outer", "d", None)
            with db.tx(conn):
                db.upsert_session(conn, "inner", "d", None)
            db.upsert_session(conn, "after", "d", None)
            raise RuntimeError
    assert sorted(r[0] for r in conn.execute("SELECT id FROM sessions")) == ["inner", "outer"]


class ScriptedConnection:
    """Records the scope's calls; commit and rollback raise what they are given. It begins a
    transaction by itself at a write, as sqlite3's default mode does, and none is open."""

    in_transaction, isolation_level = False, ""

    def __init__(self, commit_error=None, rollback_error=None):
        self.calls, self.commit_error, self.rollback_error = [], commit_error, rollback_error

    def commit(self):
        self.calls.append("commit")
        if self.commit_error:
            raise self.commit_error

    def rollback(self):
        self.calls.append("rollback")
        if self.rollback_error:
            raise self.rollback_error


COMMIT_FAILED = sqlite3.OperationalError("commit failed")
ROLLBACK_FAILED = sqlite3.OperationalError("rollback failed")


@pytest.mark.parametrize("block_error, commit_error, rollback_error, calls, raised", [
    (None, None, None, ["commit"], None),
    (None, COMMIT_FAILED, None, ["commit", "rollback"], COMMIT_FAILED),
    (None, COMMIT_FAILED, ROLLBACK_FAILED, ["commit", "rollback"], ROLLBACK_FAILED),
    (ValueError("block"), None, None, ["rollback"], ValueError),
    (ValueError("block"), None, ROLLBACK_FAILED, ["rollback"], ROLLBACK_FAILED),
    (SystemExit(3), None, None, [], SystemExit),
])
def test_tx_scope_steps(block_error, commit_error, rollback_error, calls, raised):
    stub = ScriptedConnection(commit_error, rollback_error)
    try:
        with db.tx(stub) as given:
            assert given is stub
            if block_error is not None:
                raise block_error
    except BaseException as e:
        assert e is raised or type(e) is raised
    else:
        assert raised is None
    assert stub.calls == calls


def test_tx_works_on_a_host_sqlite3_connection(tmp_path):
    plain = sqlite3.connect(str(tmp_path / "plain.db"))
    plain.executescript(db.SCHEMA)
    with pytest.raises(ZeroDivisionError):
        with db.tx(plain):
            db.upsert_session(plain, "s1", "d", None)
            1 / 0
    with db.tx(plain):
        eid = episode(plain, content="meetings about budgets")
    assert db.fts_search_episodes(plain, "meeting", 5)[0][0] == eid
    assert plain.execute("SELECT count(*) FROM sessions").fetchone()[0] == 0
    with pytest.raises(sqlite3.IntegrityError):  # the host's own error, unchanged
        db.insert_turn(plain, "s", None, 0, "user", "x")


# --- full-text triggers ------------------------------------------------------------------------

def test_triggers_keep_the_index_in_step(conn):
    eid = episode(conn, title="alpha", content="bravo")
    assert fts_rows(conn, "alpha") == [eid]
    conn.execute("UPDATE episodes SET title = 'charlie' WHERE id = ?", (eid,))
    assert fts_rows(conn, "alpha") == [] and fts_rows(conn, "charlie") == [eid]
    db.set_episode_embedding(conn, eid, 5 * 10**9 + eid)
    assert fts_rows(conn, "charlie") == [eid]
    conn.execute("DELETE FROM episodes WHERE id = ?", (eid,))
    assert fts_rows(conn, "charlie") == [] and fts_rows(conn, "bravo") == []


# --- turns, sessions, profile items ------------------------------------------------------------

def test_insert_turn_upserts_by_session_and_position(conn):
    first = db.insert_turn(conn, "s1", "2024-01-01", 0, "user", "hi")
    again = db.insert_turn(conn, "s1", "2024-02-02", 0, "assistant", "hello")
    others = [db.insert_turn(conn, "s1", "2024-01-01", i, "user", "x") for i in (1, 2)]
    assert first == again and first < others[0] < others[1]
    row = conn.execute("SELECT * FROM turns WHERE id = ?", (first,)).fetchone()
    assert (row["session_date"], row["role"], row["content"]) == ("2024-02-02", "assistant", "hello")


@pytest.mark.parametrize("kind", ["native", "host sqlite3"])
def test_insert_turn_whose_row_is_gone_when_read_back_raises_and_leaves_the_connection_usable(conn, tmp_path, kind):
    if kind == "host sqlite3":
        conn = sqlite3.connect(str(tmp_path / "host.db"))
        conn.executescript(db.SCHEMA)
    # The same as another thread's rollback between the write and its read-back.
    conn.executescript("CREATE TRIGGER vanish AFTER INSERT ON turns BEGIN DELETE FROM turns WHERE id = new.id; END;")
    with pytest.raises(sqlite3.OperationalError, match="read back"):
        db.insert_turn(conn, "s1", "2024-01-01", 0, "user", "hi")
    conn.rollback()
    conn.executescript("DROP TRIGGER vanish;")
    assert db.insert_turn(conn, "s1", "2024-01-01", 0, "user", "hi") == 1


def test_insert_turn_missing_value_is_an_integrity_error(conn):
    with pytest.raises(sqlite3.IntegrityError):
        db.insert_turn(conn, "s1", "2024-01-01", 0, None, "hi")


@pytest.mark.parametrize("turn, place, character, position", [
    (("s1", "2024-01-01", 3, "user", "ab\ud800cd"), "content of turn 3 of session 's1'", "\ud800", 2),
    (("s\udc00", "2024-01-01", 0, "user", "x"), "session_id of turn 0 of session 's\\udc00'", "\udc00", 1),
    (("s1", "2024-01-01", 7, "us\ud83d", "x"), "role of turn 7 of session 's1'", "\ud83d", 2),
])
@pytest.mark.parametrize("kind", ["native", "host sqlite3"])
def test_insert_turn_text_with_a_lone_surrogate_names_its_turn(conn, tmp_path, kind, turn, place, character, position):
    # A cut emoji read from JSON ("\ud83d") reaches the store as a lone surrogate, which UTF-8 cannot hold.
    if kind == "host sqlite3":
        conn = sqlite3.connect(str(tmp_path / "host.db"))
        conn.executescript(db.SCHEMA)
    with pytest.raises(UnicodeEncodeError) as caught:
        db.insert_turn(conn, *turn)
    error = caught.value
    assert str(error) == (f"'utf-8' codec can't encode character {character!r} in position {position}: "
                          f"surrogates not allowed ({place})")
    assert (error.encoding, error.start, error.end) == ("utf-8", position, position + 1)
    assert conn.execute("SELECT count(*) FROM turns").fetchone()[0] == 0


def test_upsert_session_replaces(conn):
    db.upsert_session(conn, "s1", "2024-01-01", "a")
    db.upsert_session(conn, "s1", "2024-01-02", None)
    assert tuple(conn.execute("SELECT * FROM sessions").fetchone()) == ("s1", "2024-01-02", None)


def profile(conn, **overrides):
    fields = dict(subject="ana", category="food", trait="likes", description="pasta", basis=None,
                  evidence=None, kind="explicit", updated_at="t1")
    fields.update(overrides)
    db.upsert_profile_item(conn, **fields)


def test_profile_items(conn):
    profile(conn)
    first_id = db.get_profile(conn, "ana")[0]["id"]
    profile(conn, description="pizza", basis="b", evidence="e", kind="inferred", updated_at="t2")
    rows = db.get_profile(conn, "ana")
    assert len(rows) == 1 and rows[0]["id"] == first_id
    assert [rows[0][k] for k in ("description", "basis", "evidence", "kind", "updated_at")] == [
        "pizza", "b", "e", "inferred", "t2"]
    profile(conn, category=None)
    profile(conn, category=None)  # missing values never collide
    profile(conn, category="art", trait="b")
    profile(conn, subject="bob")
    rows = db.get_profile(conn, "ana")
    assert [(r["category"], r["trait"]) for r in rows] == [(None, "likes"), (None, "likes"),
                                                            ("art", "b"), ("food", "likes")]
    assert db.get_profile(conn, "nobody") == []


@pytest.mark.parametrize("call", [
    lambda c: db.upsert_profile_item(c, "ana", "food", "t", "d", None, None, "k", "u"),
    lambda c: db.upsert_profile_item(c, subject="ana", category="food", trait="t", description="d",
                                     basis=None, evidence=None, kind="k"),
    lambda c: db.upsert_episode(c, title="t", content="c", subject="s", session_id="x",
                                session_date="d", created_at="c"),
])
def test_keyword_only_writers_refuse_bad_calls(conn, call):
    with pytest.raises(TypeError):
        call(conn)
    assert conn.execute("SELECT count(*) FROM profile_items").fetchone()[0] == 0


# --- episodes ----------------------------------------------------------------------------------

def test_upsert_episode_once_per_session_subject_cell(conn):
    first = episode(conn, content="first")
    assert episode(conn, content="second") is None
    assert episode(conn, cell_idx=1) > first
    assert fts_rows(conn, "first") == [first] and fts_rows(conn, "second") == []
    nulls = [episode(conn, subject=None) for _ in range(2)]
    assert None not in nulls and nulls[0] != nulls[1]


def test_upsert_episode_missing_required_value_inserts_nothing(conn):
    assert episode(conn, title=None) is None
    assert conn.execute("SELECT count(*) FROM episodes").fetchone()[0] == 0


@pytest.mark.parametrize("speaker, stored", [(None, "ana"), ("", "ana"), ("bob", "bob")])
def test_upsert_episode_speaker_defaults_to_subject(conn, speaker, stored):
    eid = episode(conn, speaker=speaker)
    assert db.get_episodes(conn, [eid])[0]["speaker"] == stored


def test_episode_ids_ascend_and_are_never_reused(conn):
    a = episode(conn, cell_idx=0)
    b = episode(conn, cell_idx=1)
    db.delete_episode(conn, b)
    assert a < b < episode(conn, cell_idx=2)


def test_get_episodes_order_and_repeats(conn):
    ids = [episode(conn, cell_idx=i) for i in range(3)]
    assert db.get_episodes(conn, []) == []
    assert [r["id"] for r in db.get_episodes(conn, iter([ids[2], 99, ids[2], ids[0]]))] == [
        ids[2], ids[2], ids[0]]
    row = db.get_episodes(conn, [ids[0]])[0]
    assert row.keys() == ["id", "title", "content", "subject", "speaker", "cell_idx", "session_id",
                          "session_date", "created_at", "embedding_id", "content_hash"]


def test_recent_episodes_and_owner_rule(conn):
    e1 = episode(conn, subject="A", speaker="B", session_date="2024-01-01", cell_idx=0)
    e2 = episode(conn, subject="A", speaker="", session_date="2024-03-01", cell_idx=1)
    e3 = episode(conn, subject="C", session_date=None, cell_idx=2)
    e4 = episode(conn, subject="C", session_date="2024-03-01", cell_idx=3)
    assert [r["id"] for r in db.recent_episodes(conn, 2)] == [e4, e2]
    assert [r["id"] for r in db.recent_episodes(conn, -1)] == [e4, e2, e1, e3]
    assert db.recent_episodes(conn, 0) == []
    assert [r["id"] for r in db.recent_episodes(conn, 10, "A")] == [e2]
    assert [r["id"] for r in db.recent_episodes(conn, 10, owner="B")] == [e1]


def test_episode_embedding_ids(conn):
    with_vec = episode(conn, cell_idx=0)
    episode(conn, cell_idx=1)  # no embedding id yet
    db.set_episode_embedding(conn, with_vec, 5 * 10**9 + with_vec)
    db.set_episode_embedding(conn, 999, 1)  # no such episode: nothing happens
    assert db.episode_embedding_ids(conn, "ana") == [5 * 10**9 + with_vec]
    assert db.episode_embedding_ids(conn, "") == []


@pytest.mark.parametrize("alias, sql", [
    ("", "COALESCE(NULLIF(speaker, ''), NULLIF(subject, ''), '')"),
    ("e", "COALESCE(NULLIF(e.speaker, ''), NULLIF(e.subject, ''), '')"),
])
def test_episode_owner_sql(alias, sql):
    assert db._episode_owner(alias) == sql


def test_order_by_ids_on_any_rows():
    rows = [{"k": 1, "v": "a"}, {"k": 2, "v": "b"}, {"k": 1, "v": "c"}]
    assert [r["v"] for r in db._order_by_ids(rows, [2, 1, 3, 2], "k")] == ["b", "c", "b"]


# --- full-text search --------------------------------------------------------------------------

@pytest.mark.parametrize("text, query", [
    ("What's the plan for 2024?", "Whats OR the OR plan OR for OR 2024"),
    ("a b c ! ?? ...", ""),
    ("#1 snake_case well-known", "snake_case OR well-known"),
    ("  leading\tand\u3000trailing  ", "leading OR and OR trailing"),
    ("東京で会議", "東京で会議"),
    ("x² ½ AND", "x² OR AND"),
    ('"quoted" (paren) col:on st*ar ca^ret a+b', "quoted OR paren OR colon OR star OR caret OR ab"),
    ("dup dup", "dup OR dup"),
    ("bro\ud83dken \udc00 ok", "broken OR ok"),  # lone surrogates, as json.loads can give them
])
def test_fts_sanitize(text, query):
    assert db._fts_sanitize(text) == query


def test_fts_search(conn):
    ids = [
        episode(conn, title="Budget", content="we held meetings", subject="ana", cell_idx=0),
        episode(conn, title="Lunch", content="pasta place", subject="ana", speaker="bob", cell_idx=1),
        episode(conn, title="Other", content="nothing here", subject="zed", cell_idx=2),
    ]
    hits = db.fts_search_episodes(conn, "meeting budget", 10)
    assert [h[0] for h in hits] == [ids[0]] and isinstance(hits[0][1], float) and hits[0][1] > 0
    assert [h[0] for h in db.fts_search_episodes(conn, "zed", 10)] == [ids[2]]  # subject column
    assert [h[0] for h in db.fts_search_episodes(conn, "pasta", 10, "bob")] == [ids[1]]
    assert db.fts_search_episodes(conn, "pasta", 10, "ana") == []
    assert db.fts_search_episodes(conn, "pasta", 0) == []
    assert [h[0] for h in db.fts_search_episodes(conn, "pas\udc80ta", 10)] == [ids[1]]
    two = db.fts_search_episodes(conn, "pasta meetings nothing", 2)
    assert len(two) == 2 and two[0][1] >= two[1][1]


@pytest.mark.parametrize("query, found", [
    ("When did Caroline draw a self-portrait?", [0]),
    ("well-known", [1]),
    ("portrait-self", []),  # a hyphenated word is a phrase: its parts in their order
    ("salt AND pepper", [2]),
    ("OR NOT", [2]),
    ("NEAR", [2]),
    ("-- ?! a", []),
])
def test_fts_search_hyphens_and_operator_words_are_plain_terms(conn, query, found):
    ids = [episode(conn, content=text, cell_idx=i) for i, text in
           enumerate(["she drew a self portrait", "a well known place", "salt or pepper, not near"])]
    assert [h[0] for h in db.fts_search_episodes(conn, query, 10)] == [ids[i] for i in found]


@pytest.mark.parametrize("connection", ["ours", "sqlite3"])
def test_fts_search_stops_on_ctrl_c_while_it_prepares_a_question_of_very_many_words(conn, tmp_path, connection):
    # Stopped while the question is prepared, the search has not even read the index's declaration
    # from a host's connection.
    plain = sqlite3.connect(str(tmp_path / "mem.db"))
    statements = []
    plain.set_trace_callback(statements.append)
    with pytest.raises(KeyboardInterrupt):
        ctrl_c_while_prepared(lambda: db.fts_search_episodes(conn if connection == "ours" else plain, MANY_WORDS, 5))
    assert statements == []
    plain.close()


def test_fts_search_missing_index_gives_no_hits(conn):
    conn.execute("DROP TABLE episodes_fts")
    assert db.fts_search_episodes(conn, "anything", 5) == []


def test_fts_search_lowercase_and_is_a_term(conn):
    eid = episode(conn, content="salt and pepper")
    assert [h[0] for h in db.fts_search_episodes(conn, "and", 5)] == [eid]


JOINED_SEARCH = ("SELECT f.rowid, bm25(episodes_fts) AS score FROM episodes_fts f JOIN episodes e ON e.id = f.rowid "
                 "WHERE episodes_fts MATCH ? ORDER BY score LIMIT ?")
WORDS = ("tea milk the doctor said about test results coffee cake garden music trip budget plan "
         "meeting notes").split()


@pytest.fixture
def wordy(tmp_path):
    """Episodes that hold the same words a different number of times, so that the copies of a
    word in a question change the order of the hits; and a plain sqlite3 connection to them."""
    path = str(tmp_path / "wordy.db")
    conn = db.connect(path)
    for i in range(60):
        words = [WORDS[(i * 7 + j * j) % len(WORDS)] for j in range(5 + i % 11)]
        episode(conn, title=WORDS[i % len(WORDS)], content=" ".join(words), cell_idx=i, session_id=f"s{i}")
    conn.commit()
    plain = sqlite3.connect(path)
    yield conn, plain
    plain.close()
    conn.close()


def flat_ranking(plain, words, k=100):
    """What the search gave when every kept word went to FTS5 as one flat OR of all of them."""
    return [(rowid, -score) for rowid, score in plain.execute(JOINED_SEARCH, (" OR ".join(words), k))]


@pytest.mark.parametrize("question", [
    "What did the doctor say about the test and the results of the test?",
    "tea " * 8 + "milk",                                             # eight copies: the most kept
    "The THE the tHe The doctor the THE the said",                   # eight, in any letter case
    " ".join(WORDS * 4) + " tea",                                    # 69 terms: written in groups
])
def test_fts_search_ranks_a_question_with_few_copies_of_each_word_as_before(wordy, question):
    conn, plain = wordy
    words = db._fts_sanitize(question).split(" OR ")
    assert db.fts_search_episodes(conn, question, 100) == flat_ranking(plain, words)


@pytest.mark.parametrize("question, kept", [
    ("tea " * 300 + "milk", "tea " * 8 + "milk"),
    ("milk " + "Tea TEA tea " * 5 + "doctor", "milk " + "Tea TEA tea " * 2 + "Tea TEA doctor"),
    ("the-test " * 9 + "the_test", "the-test " * 8),                 # one phrase however it is joined
])
def test_fts_search_keeps_a_word_at_most_eight_times(wordy, question, kept):
    conn, plain = wordy
    hits = db.fts_search_episodes(conn, question, 100)
    assert hits == db.fts_search_episodes(conn, kept, 100)
    every_copy = flat_ranking(plain, ['"%s"' % w for w in db._fts_sanitize(question).split(" OR ")])
    assert hits and hits != every_copy  # the copies beyond eight did count before


@pytest.mark.parametrize("repeated, other", [
    ("strasse", "stra\u00dfe"),               # one word to full case folding, two to the index
    ("file", "\ufb01le"),                      # a ligature
    ("\ud55c\uad6d", "\u1112\u1161\u11ab\u1100\u116e\u11a8"),  # Hangul syllables and their jamo
    ("\uf900\uf900", "\u8c48\u8c48"),          # a compatibility ideograph and its unified one
])
def test_fts_search_counts_words_as_the_index_tokenizes_them(conn, repeated, other):
    wanted = episode(conn, content=f"only {other} here")
    episode(conn, content=f"{repeated} and more", cell_idx=1)
    hits = db.fts_search_episodes(conn, f"{repeated} " * 8 + other, 10)
    assert wanted in [h[0] for h in hits]


@pytest.mark.parametrize("declaration", ["tokenize='unicode61'", "-- no stemmer\n tok = unicode61"])
def test_fts_search_counts_words_as_its_index_declares_them(conn, declaration):
    # Without the Porter stemmer "meetings" is a word of its own, not a ninth copy of "meeting".
    conn.executescript(f"""
        DROP TABLE episodes_fts;
        CREATE VIRTUAL TABLE episodes_fts USING fts5(title, content, subject, content='episodes',
                                                     content_rowid='id', {declaration});
        """)
    one = episode(conn, content="one meeting")
    two = episode(conn, content="two meetings", cell_idx=1)
    hits = db.fts_search_episodes(conn, "meeting " * 8 + "meetings", 10)
    assert sorted(h[0] for h in hits) == [one, two]


def test_fts_search_bounds_spellings_that_the_index_reads_as_one_word(wordy):
    conn, plain = wordy
    # Letters the sanitiser keeps and the index's tokenizer splits at: each term reads "tea".
    variants = [chr(c) + "tea" for c in [*range(0x19B0, 0x19C1), 0x19C8, 0x19C9, 0x1CF2, 0x1CF3]]
    question = " ".join(variants * 3)
    assert len(db._fts_sanitize(question).split(" OR ")) == 63
    assert db.fts_search_episodes(conn, question, 100) == flat_ranking(plain, variants[:8])


@pytest.mark.parametrize("error", [KeyboardInterrupt, Alarm])
def test_fts_search_stops_on_ctrl_c_with_the_handlers_exception(conn, error):
    fill_slowly_searched(conn)
    unsaved = episode(conn, content="written and not yet committed", session_id="unsaved")
    found = db.fts_search_episodes(conn, "w7 w8", 5)
    assert type(interrupted(functools.partial(db.fts_search_episodes, conn, SLOW_QUESTION, 5), error)) is error
    # The connection goes on as it was: its open transaction and its statements.
    assert conn.in_transaction
    assert [h[0] for h in db.fts_search_episodes(conn, "committed", 5)] == [unsaved]
    assert db.fts_search_episodes(conn, "w7 w8", 5) == found


def test_fts_search_waiting_for_another_threads_statement_stops_on_ctrl_c(conn):
    episode(conn, content="a short search")
    running, ended = threading.Event(), threading.Event()

    def long_statement():  # seconds of one statement, on a thread where nothing stops it
        running.set()
        conn.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) "
                      "SELECT count(*) FROM c").fetchone()
        ended.set()

    other = threading.Thread(target=long_statement)
    other.start()
    running.wait()
    time.sleep(0.2)  # orders the steps: a pause too short only lets the test pass trivially
    try:
        assert type(interrupted(functools.partial(db.fts_search_episodes, conn, "short", 5))) is KeyboardInterrupt
        assert not ended.is_set()  # the search gave up its wait: it did not wait for the statement
    finally:
        other.join()
    assert [h[0] for h in db.fts_search_episodes(conn, "short", 5)] == [1]


# Host code that a signal runs, and that uses the connection, while a search runs on the main
# thread: it must run after the search's statement has let go of the connection. Each runs in a
# fresh interpreter, where a handler that waits for the statement it interrupted hangs the
# program, not the test run.
SEARCHED_WHILE_SIGNALLED = """
    import functools, gc, operator, os, signal
    from korvel_core.store import sqlite as db
    from pending_signal import SLOW_QUESTION, fill_slowly_searched, signalled

    conn = db.connect(os.path.join({tmp!r}, "mem.db"))
    fill_slowly_searched(conn)
    conn.execute("CREATE TABLE probe (x)")
    conn.execute("INSERT INTO probe VALUES ('left open')")
    search = functools.partial(db.fts_search_episodes, conn, SLOW_QUESTION, 5)
    returned, log = [], []
    armed = [True]  # a handler raises once: Python may run it again during a slow handler, or later
    {body}
"""


def test_a_ctrl_c_handler_that_uses_the_connection_runs_after_the_search_lets_go(fresh_python, tmp_path):
    result = fresh_python(SEARCHED_WHILE_SIGNALLED.format(tmp=str(tmp_path), body="""
    def handler(number, frame):
        if armed[0]:
            armed[0] = False
            log.append(conn.execute("SELECT count(*) FROM probe").fetchone()[0])
            conn.commit()
            raise KeyboardInterrupt
    with signalled(signal.SIGINT, handler):
        try:
            returned.extend(map(operator.call, [search]))
        except KeyboardInterrupt:
            print("interrupted", log, conn.in_transaction)
    """), timeout=120)
    assert result.stdout.split("\n")[:1] == ["interrupted [1] False"], result.stderr
    assert committed(str(tmp_path / "mem.db"), "SELECT x FROM probe") == [("left open",)]


def test_a_finalizer_that_a_handlers_garbage_collection_runs_may_use_the_connection(fresh_python, tmp_path):
    result = fresh_python(SEARCHED_WHILE_SIGNALLED.format(tmp=str(tmp_path), body="""
    finalizing = [0]

    class UsesTheConnection:
        def __init__(self):
            self.cycle = self  # only the garbage collector frees it
        def __del__(self):
            finalizing[0] += 1
            try:
                log.append(conn.execute("SELECT count(*) FROM probe").fetchone()[0])
            finally:
                finalizing[0] -= 1

    def handler(number, frame):
        # Python may run the handler again inside the finalizer, where what it raises is only
        # reported ("Exception ignored in ...") and would be lost.
        if not armed[0] or finalizing[0]:
            return
        UsesTheConnection()
        garbage = [[] for _ in range(50 * gc.get_threshold()[0])]  # enough to start a collection
        if log and armed[0]:
            armed[0] = False
            raise KeyboardInterrupt
    with signalled(signal.SIGINT, handler):
        try:
            returned.extend(map(operator.call, [search]))
        except KeyboardInterrupt:
            print("interrupted", log[:1])
    """), timeout=120)
    assert result.stdout.split("\n")[:1] == ["interrupted [1]"], result.stderr


def test_another_signal_does_not_stop_the_search_and_its_handler_runs_after_it(fresh_python, tmp_path):
    result = fresh_python(SEARCHED_WHILE_SIGNALLED.format(tmp=str(tmp_path), body="""
    expected = search()
    def handler(number, frame):
        log.append((len(returned), conn.execute("SELECT count(*) FROM probe").fetchone()[0]))
        conn.commit()
    with signalled(signal.SIGTERM, handler):
        returned.extend(map(operator.call, [search]))
    print(returned == [expected], bool(log), all(entry == (1, 1) for entry in log))
    """), timeout=120)
    assert result.stdout.split("\n")[:1] == ["True True True"], result.stderr
    assert committed(str(tmp_path / "mem.db"), "SELECT x FROM probe") == [("left open",)]


def ranking_fixture(path):
    """Episodes of equal and unequal scores under three owners, and index entries of no episode
    that outrank them all (an index the triggers did not keep in step)."""
    conn = db.connect(path)
    owners = [("ana", ""), ("ana", "bob"), ("zed", ""), ("", "")]
    for i in range(24):
        subject, speaker = owners[i % 4]
        episode(conn, content="tea" if i % 3 else "tea and tea", subject=subject, speaker=speaker, cell_idx=i,
                session_id=f"s{i}")
    for rowid in (900, 901):
        conn.execute("INSERT INTO episodes_fts(rowid, title, content, subject) VALUES (?, 'x', 'tea tea tea tea', 'ana')",
                     (rowid,))
    conn.commit()
    return conn


@pytest.mark.parametrize("query, k, owner", [
    ("tea", 3, ""),        # the index alone would rank its entries without an episode first
    ("tea", 100, ""),
    ("tea", 5, "ana"),
    ("tea", 100, "bob"),
    ("tea", 100, "nobody"),
    ("tea", 0, ""),
    ("coffee", 5, ""),     # no entry matches
    ("tea", -1, "ana"),    # no limit
])
def test_fts_search_on_our_connection_ranks_as_the_joined_statement(tmp_path, query, k, owner):
    path = str(tmp_path / "mem.db")
    conn = ranking_fixture(path)
    plain = sqlite3.connect(path)  # runs the joined statement itself
    try:
        assert db.fts_search_episodes(conn, query, k, owner) == db.fts_search_episodes(plain, query, k, owner)
    finally:
        plain.close()
        conn.close()


def test_fts_search_on_our_connection_after_the_stray_entries_go(tmp_path):
    path = str(tmp_path / "mem.db")
    conn = ranking_fixture(path)
    conn.execute("INSERT INTO episodes_fts(episodes_fts) VALUES ('rebuild')")
    conn.commit()
    plain = sqlite3.connect(path)
    try:
        hits = db.fts_search_episodes(conn, "tea", 7)
        assert len(hits) == 7 and hits == db.fts_search_episodes(plain, "tea", 7)
    finally:
        plain.close()
        conn.close()


def test_connect_adds_the_owner_index_to_an_older_file(tmp_path):
    path = str(tmp_path / "old.db")
    old = sqlite3.connect(path)
    old.executescript(db.SCHEMA)
    ids = [old.execute("INSERT INTO episodes (title, content, subject, session_id, created_at, cell_idx, embedding_id) "
                       "VALUES ('t', 'c', 'ana', 's', 'now', ?, ?)", (i, 100 - i)).lastrowid for i in range(3)]
    old.commit()
    old.close()
    conn = db.connect(path)
    try:
        names = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
        assert "idx_ep_owner" in names
        plan = " ".join(str(r[-1]) for r in conn.execute(
            "EXPLAIN QUERY PLAN SELECT embedding_id FROM episodes WHERE " + db._episode_owner() +
            " = ? AND embedding_id IS NOT NULL", ("ana",)))
        assert "COVERING INDEX idx_ep_owner" in plan
        assert db.episode_embedding_ids(conn, "ana") == [100, 99, 98]  # still in episode order
        assert ids == [1, 2, 3]
    finally:
        conn.close()


def test_connect_opens_an_older_file_that_cannot_take_the_owner_index_now(tmp_path):
    # Another connection holds the write lock past the busy timeout: the index only speeds up
    # reads, so the file opens without it and answers the same.
    path = str(tmp_path / "old.db")
    old = sqlite3.connect(path, isolation_level=None)
    old.executescript(db.SCHEMA)
    old.execute("INSERT INTO episodes (title, content, subject, session_id, created_at, cell_idx, embedding_id) "
                "VALUES ('t', 'c', 'ana', 's', 'now', 0, 7)")
    old.execute("BEGIN IMMEDIATE")
    try:
        conn = db.connect(path)
        try:
            assert db.episode_embedding_ids(conn, "ana") == [7]
            assert not conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'idx_ep_owner'").fetchall()
        finally:
            conn.close()
    finally:
        old.rollback()
        old.close()


# --- deletion ----------------------------------------------------------------------------------

def make_side_tables(conn):
    conn.execute("CREATE TABLE atomic_facts (id INTEGER PRIMARY KEY, episode_id INTEGER, fact TEXT)")
    conn.execute("CREATE TABLE cluster_member (cluster_id TEXT, member_id TEXT, member_type TEXT, "
                 "added_ts TEXT)")


def test_delete_episode_with_facts_and_memberships(conn):
    make_side_tables(conn)
    eid = episode(conn, content="deleteme")
    conn.executemany("INSERT INTO atomic_facts (id, episode_id, fact) VALUES (?, ?, ?)",
                     [(3, eid, "a"), (4, eid, "b"), (5, eid + 1, "c")])
    conn.executemany("INSERT INTO cluster_member VALUES (?, ?, ?, 't')",
                     [("c1", str(eid), "episode"), ("c2", str(eid), "episode"), ("c1", str(eid), "case")])
    conn.commit()
    with db.tx(conn):
        ids = db.delete_episode(conn, eid)
    assert ids == [5 * 10**9 + eid, 10 * 10**9 + eid, 6 * 10**9 + 3, 6 * 10**9 + 4]
    assert db.get_episodes(conn, [eid]) == [] and fts_rows(conn, "deleteme") == []
    assert [r[0] for r in conn.execute("SELECT id FROM atomic_facts")] == [5]
    assert [tuple(r) for r in conn.execute("SELECT cluster_id, member_type FROM cluster_member")] == [
        ("c1", "case")]


def test_delete_episode_rollback_restores_everything(conn):
    make_side_tables(conn)
    eid = episode(conn, content="keepme")
    conn.execute("INSERT INTO atomic_facts (id, episode_id) VALUES (1, ?)", (eid,))
    conn.commit()
    with pytest.raises(RuntimeError):
        with db.tx(conn):
            db.delete_episode(conn, eid)
            raise RuntimeError
    assert fts_rows(conn, "keepme") == [eid]
    assert conn.execute("SELECT count(*) FROM atomic_facts").fetchone()[0] == 1


def test_delete_episode_without_side_tables_or_row(conn):
    eid = episode(conn)
    assert db.delete_episode(conn, 12345) is None
    assert db.delete_episode(conn, eid) == [5 * 10**9 + eid, 10 * 10**9 + eid]
    assert db._has_table(conn, "episodes") and not db._has_table(conn, "idx_ep_session")


# --- READ_LOCK ---------------------------------------------------------------------------------

def test_read_lock_is_reentrant_and_excludes_other_threads():
    lock = db.READ_LOCK
    with lock:
        assert lock.acquire()
        lock.release()
        got = []
        t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=0.05)))
        t.start()
        t.join()
        assert got == [False]
        t = threading.Thread(target=lambda: got.append(lock.acquire(blocking=False)))
        t.start()
        t.join()
        assert got == [False, False]
    with pytest.raises(RuntimeError):
        lock.release()
    with pytest.raises(ValueError):
        lock.acquire(False, 1.0)


@pytest.mark.parametrize("timeout, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (1e300, OverflowError),
    (threading.TIMEOUT_MAX * 2, OverflowError),
])
def test_read_lock_refuses_timeouts_the_host_refuses(timeout, error):
    with pytest.raises(error):
        db.RLock().acquire(timeout=timeout)


def test_read_lock_waits_out_the_longest_timeout():
    lock = db.RLock()
    lock.acquire()
    got = []
    t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=threading.TIMEOUT_MAX)))
    t.start()
    t.join(0.2)  # orders the steps: a pause too short only lets the test pass trivially
    lock.release()
    t.join()
    assert got == [True]


def test_read_lock_waiter_gets_it_when_released():
    lock = db.READ_LOCK
    lock.acquire()
    done = threading.Event()

    def waiter():
        with lock:
            done.set()

    t = threading.Thread(target=waiter)
    t.start()
    time.sleep(0.05)
    assert not done.is_set()
    lock.release()
    t.join(5)
    assert done.is_set()


# Each lock with Python's own of its kind beside it: a wait on the main thread runs the signal
# handlers, and one that raises ends the wait without the lock.
WAITED_LOCKS = {
    "READ_LOCK": lambda: db.READ_LOCK,
    "RLock": db.RLock,
    "threading.RLock": threading.RLock,
    "_WRITE_LOCK": lambda: __import__("korvel_core.conversation.extract", fromlist=["_"])._WRITE_LOCK,
    "threading.Lock": threading.Lock,
}
WAITS = {
    "acquire()": lambda lock: lock.acquire(),
    "acquire(timeout)": lambda lock: lock.acquire(timeout=30),
    "with": lambda lock: lock.__enter__(),
}


def ctrl_c():
    """SIGINT to the main thread, as a terminal's Ctrl-C mostly comes: a wait of Python's own locks
    ends only for a signal that reaches its thread."""
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


class Held:
    """`lock` held by another thread until the block ends (or for 10 s, so that a wait that
    ignores Ctrl-C fails the test rather than hangs it)."""

    def __init__(self, lock):
        self.lock, self.taken, self.done = lock, threading.Event(), threading.Event()

    def hold(self):
        with self.lock:
            self.taken.set()
            self.done.wait(10)

    def __enter__(self):
        self.thread = threading.Thread(target=self.hold)
        self.thread.start()
        self.taken.wait()

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("kind", WAITED_LOCKS)
def test_a_lock_wait_ends_on_ctrl_c_without_the_lock(kind, wait):
    lock = WAITED_LOCKS[kind]()
    with Held(lock):
        timer = threading.Timer(0.2, ctrl_c)
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            WAITS[wait](lock)
        timer.join()
    # Had the wait kept it, no other thread could take it now.
    got = []
    t = threading.Thread(target=lambda: got.append(lock.acquire(timeout=5) and lock.release() is None))
    t.start()
    t.join()
    assert got == [True]


@pytest.mark.parametrize("kind", WAITED_LOCKS)
def test_a_lock_wait_goes_on_after_a_handler_that_raises_nothing(kind):
    lock = WAITED_LOCKS[kind]()
    calls = []
    before = signal.signal(signal.SIGINT, lambda *args: calls.append(args[0]))
    try:
        held = Held(lock)
        with held:
            threading.Timer(0.1, ctrl_c).start()
            threading.Timer(0.4, held.done.set).start()
            assert lock.acquire(timeout=30)
            lock.release()
    finally:
        signal.signal(signal.SIGINT, before)
    assert calls == [signal.SIGINT]


# --- many threads on one connection ------------------------------------------------------------

def test_many_threads_share_one_connection(conn):
    write_lock = threading.Lock()
    committed = []
    errors = []

    def writer(n):
        try:
            for i in range(40):
                with write_lock:
                    with db.tx(conn):
                        eid = episode(conn, subject=f"w{n}", cell_idx=i, content=f"word{n} entry {i}")
                        db.insert_turn(conn, f"s{n}", "d", i, "user", "x")
                committed.append(eid)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(60):
                with db.READ_LOCK:
                    db.fts_search_episodes(conn, "entry word1", 5)
                    db.recent_episodes(conn, 5)
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    stored = {r[0] for r in conn.execute("SELECT id FROM episodes")}
    assert set(committed) == stored and len(stored) == 160
    assert conn.execute("SELECT count(*) FROM turns").fetchone()[0] == 160


# --- a connection wrapped by the host ----------------------------------------------------------

# Every entry point that takes `conn`, called on a proxy of one memory and on a twin memory itself.
CONN_CALLS = [
    ("insert_turn", lambda c: db.insert_turn(c, "s1", "2024-05-01", 3, "user", "hello")),
    ("upsert_session", lambda c: db.upsert_session(c, "s1", "2024-05-01", "hello")),
    ("upsert_profile_item", lambda c: profile(c, description="soup")),
    ("get_profile", lambda c: db.get_profile(c, "ana")),
    ("upsert_episode", lambda c: episode(c, cell_idx=7)),
    ("set_episode_embedding", lambda c: db.set_episode_embedding(c, 1, 5 * 10**9 + 1)),
    ("get_episodes", lambda c: db.get_episodes(c, [2, 1])),
    ("recent_episodes", lambda c: db.recent_episodes(c, 5, "ana")),
    ("episode_embedding_ids", lambda c: db.episode_embedding_ids(c, "ana")),
    ("fts_search_episodes", lambda c: db.fts_search_episodes(c, "trip", 5)),
    ("delete_episode", lambda c: db.delete_episode(c, 2)),
    ("_has_table", lambda c: db._has_table(c, "episodes")),
]


def rows_of(conn):
    return {table: [tuple(r) for r in conn.execute(f"SELECT * FROM {table} ORDER BY rowid")]
            for table in ("turns", "sessions", "episodes", "profile_items")}


@pytest.fixture
def twins(tmp_path):
    """Two memories with the same rows."""
    pair = []
    for name in ("a.db", "b.db"):
        c = db.connect(str(tmp_path / name))
        episode(c, content="trip one")
        episode(c, content="trip two", cell_idx=2)
        db.set_episode_embedding(c, 2, 5 * 10**9 + 2)
        profile(c)
        c.commit()
        pair.append(c)
    yield pair
    for c in pair:
        c.close()


@pytest.mark.parametrize("name, call", CONN_CALLS, ids=[name for name, _ in CONN_CALLS])
def test_a_proxy_of_our_connection_is_called_for_every_statement(twins, proxy_of, name, call):
    direct, wrapped = twins[0], proxy_of(twins[1])
    assert call(wrapped) == call(direct)
    assert wrapped.calls and set(wrapped.calls) <= {"execute", "executescript"}, wrapped.calls
    assert rows_of(twins[1]) == rows_of(direct)


def test_tx_on_a_proxy_commits_and_rolls_back_through_it(conn, proxy_of):
    wrapped = proxy_of(conn)
    with db.tx(wrapped):
        db.upsert_session(wrapped, "s1", "2024-05-01", "kept")
    with pytest.raises(RuntimeError):
        with db.tx(wrapped):
            db.upsert_session(wrapped, "s2", "2024-05-01", "dropped")
            raise RuntimeError
    # A proxy does not say how its connection begins transactions: each block runs in a savepoint.
    assert wrapped.calls == ["execute", "execute", "commit"] + ["execute"] * 4
    assert count_sessions(conn) == 1
