"""The connection of korvel_core.store.sqlite against Python's own sqlite3, side by side: each case
runs on `sqlite3.connect` and on `connect()` in the same test, and the rows, the column names, the
change counts, the error (class and text) and the warnings must be the same. Where this library
differs on purpose, the case is listed in DELIBERATE with its reason, and the test holds both what
this library does and that sqlite3 still does otherwise."""

import collections
import collections.abc
import datetime
import decimal
import sqlite3
import warnings

import pytest

from korvel_core.store import sqlite as db


class Side:
    """One connection under test, with a way to open a second one to the same file."""

    def __init__(self, name, path):
        self.name, self.path = name, path
        if name == "sqlite3":
            # The same tables and journal mode as connect() gives its file.
            self.conn = sqlite3.connect(path)
            self.conn.executescript(db.SCHEMA)
        else:
            self.conn = db.connect(path)
        self.conn.executescript("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');")
        self.others = []

    def other(self):
        other = sqlite3.connect(self.path) if self.name == "sqlite3" else db.connect(self.path)
        self.others.append(other)
        return other

    def close(self):
        for c in [*self.others, self.conn]:
            c.close()


def outcome(case, side):
    """What `case` gave on one side: its value, or its error's class and text; and its warnings,
    each with the file it names (the caller's, when the warning points at the caller)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("value", case(side.conn, side))
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            result = ("error", type(e), str(e))
    return result, [(w.category, str(w.message), w.filename) for w in caught]


def side_by_side(tmp_path, case):
    """The outcome of `case` on sqlite3 and on this library's connection, in that order."""
    outcomes = []
    for name in ("sqlite3", "ours"):
        side = Side(name, str(tmp_path / f"{name}.db"))
        try:
            outcomes.append(outcome(case, side))
        finally:
            side.close()
    return outcomes


def read(cursor):
    """Everything a caller can see of a cursor that ran a statement: column names, rows (read to
    the end), change count and last row id."""
    names = None if cursor.description is None else [d[0] for d in cursor.description]
    rows = [tuple(row) for row in cursor.fetchall()]
    return names, rows, cursor.rowcount, cursor.lastrowid


def rows_of(conn, sql="SELECT a, b FROM t ORDER BY rowid"):
    return [tuple(row) for row in conn.execute(sql).fetchall()]


# ---- parameters: placeholders x containers ----------------------------------------------------

class DictSubclass(dict):
    pass


class Missing(dict):
    def __missing__(self, key):
        return f"missing {key}"


class AbcMapping(collections.abc.Mapping):
    """A mapping that is no dict: sqlite3 reads it as a sequence, by position."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, key):
        return self.items[key]

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)


class ListSubclass(list):
    pass


PLACEHOLDERS = {
    "qmark": "SELECT ?, ?",
    "named": "SELECT :a, :b",
    "numbered": "SELECT ?1, ?2",
    "dollar and at": "SELECT $a, @b",
    "qmark and named": "SELECT ?, :b",
    "none": "SELECT 1",
}

CONTAINERS = {
    "tuple": lambda: (1, 2),
    "list": lambda: [1, 2],
    "list subclass": lambda: ListSubclass([1, 2]),
    "range": lambda: range(2),
    "dict": lambda: {"a": 1, "b": 2, "1": "one", "2": "two"},
    "dict subclass": lambda: DictSubclass(a=1, b=2),
    "dict with __missing__": lambda: Missing(a=1),
    "defaultdict": lambda: collections.defaultdict(int, a=1),
    "Mapping": lambda: AbcMapping({"a": 1, "b": 2}),
    "Mapping by position": lambda: AbcMapping({0: "zero", 1: "one"}),
    "str": lambda: "xy",
    "bytes": lambda: b"xy",
    "None": lambda: None,
    "generator": lambda: (v for v in (1, 2)),
    "set": lambda: {1, 2},
    "int": lambda: 5,
    "empty": lambda: (),
    "too few": lambda: (1,),
    "too many": lambda: (1, 2, 3),
    "dict lacking b": lambda: {"a": 1},
}


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("placeholders", PLACEHOLDERS)
def test_parameters_bind_as_sqlite3_binds_them(tmp_path, placeholders, container):
    sql, make = PLACEHOLDERS[placeholders], CONTAINERS[container]
    theirs, ours = side_by_side(tmp_path, lambda conn, side: read(conn.execute(sql, make())))
    assert ours == theirs


# A statement that SQLite refuses, or that holds two, is refused before any parameter is looked at.
UNPREPARABLE = {
    "syntax error": "SELEC ?",
    "two statements": "SELECT ?; SELECT ?",
    "null character": "SELECT ?\0",
    "no such table": "SELECT ? FROM nowhere",
}
PARAMETERS_THAT_FAIL = {
    "unsupported value": lambda: (object(),),
    "too large": lambda: (2**70,),
    "surrogate": lambda: ("\ud800",),
    "wrong count": lambda: (1, 2, 3),
    "None": lambda: None,
    "int": lambda: 5,
    "dict without the name": lambda: {"b": 1},
}


@pytest.mark.parametrize("parameters", PARAMETERS_THAT_FAIL)
@pytest.mark.parametrize("statement", UNPREPARABLE)
def test_a_statement_is_prepared_and_counted_before_its_parameters_convert(tmp_path, statement, parameters):
    sql, make = UNPREPARABLE[statement], PARAMETERS_THAT_FAIL[parameters]
    theirs, ours = side_by_side(tmp_path, lambda conn, side: read(conn.execute(sql, make())))
    assert ours == theirs


def test_the_count_is_checked_before_any_value_converts(tmp_path):
    theirs, ours = side_by_side(tmp_path, lambda conn, side: read(conn.execute("SELECT ?", (object(), 2**70))))
    assert ours == theirs


# ---- parameter values and lookups ------------------------------------------------------------

class BadKey:
    """A key that equals "a" by hash and whose comparison raises `error`: a dict's own lookup of
    the name "a" raises it."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        raise self.error


class Raising(dict):
    def __init__(self, error):
        super().__init__(a=1)
        self.error = error

    def __getitem__(self, key):
        raise self.error


VALUES = {
    "Decimal": ("SELECT ?", lambda: (decimal.Decimal("1.5"),)),
    "object": ("SELECT ?", lambda: (object(),)),
    "a class of the caller": ("SELECT ?", lambda: (Side,)),
    "list": ("SELECT :a", lambda: {"a": [1]}),
    "bool": ("SELECT ?", lambda: (True,)),
    "int subclass": ("SELECT ?", lambda: (type("Int", (int,), {})(4),)),
    "float subclass": ("SELECT ?", lambda: (type("Float", (float,), {})(1.5),)),
    "str subclass": ("SELECT ?", lambda: (type("Str", (str,), {})("s"),)),
    "bytearray": ("SELECT ?", lambda: (bytearray(b"ab"),)),
    "memoryview with a step": ("SELECT ?", lambda: (memoryview(b"abcd")[::2],)),
    "2**63": ("SELECT ?", lambda: (2**63,)),
    "-2**63": ("SELECT ?", lambda: (-2**63,)),
    "lone surrogate": ("SELECT ?", lambda: ("a\udc00",)),
    "LookupError of a dict's own lookup": ("SELECT :a", lambda: {BadKey(KeyError("k")): 1}),
    "other error of a dict's own lookup": ("SELECT :a", lambda: {BadKey(ValueError("v")): 1}),
    "LookupError of a dict subclass's lookup": ("SELECT :a", lambda: DictSubclass({BadKey(KeyError("k")): 1})),
    "KeyError of __getitem__": ("SELECT :a", lambda: Raising(KeyError("a"))),
    "IndexError of __getitem__": ("SELECT :a", lambda: Raising(IndexError("i"))),
    "ValueError of __getitem__": ("SELECT :a", lambda: Raising(ValueError("v"))),
    "the second value refused": ("SELECT ?, ?", lambda: (1, decimal.Decimal(2))),
}


@pytest.mark.parametrize("case", VALUES)
def test_values_bind_or_are_refused_as_sqlite3_does(tmp_path, case):
    sql, make = VALUES[case]
    theirs, ours = side_by_side(tmp_path, lambda conn, side: read(conn.execute(sql, make())))
    assert ours == theirs


# ---- what a caller sees of a cursor ------------------------------------------------------------

def cursor_story(conn, side):
    cur = conn.cursor()
    seen = [(cur.description, cur.rowcount, cur.lastrowid)]
    for sql in ["INSERT INTO t VALUES (4, 'four')", "SELECT a FROM t", "", "  -- only a comment", "SELEC",
                "UPDATE t SET b = b || '!' WHERE a > 1", "INSERT INTO t VALUES (5, 'five') RETURNING a * 10 AS ten",
                "SELECT a AS first, b FROM t WHERE a > 100"]:
        try:
            cur.execute(sql)
            seen.append(("ran", sql))
        except sqlite3.Error as e:
            seen.append((type(e), str(e)))
        seen.append(read(cur))
    return seen


def test_description_rowcount_and_lastrowid_of_each_statement(tmp_path):
    theirs, ours = side_by_side(tmp_path, cursor_story)
    assert ours == theirs


def returning_counted_when_read(conn, side):
    cur = conn.execute("INSERT INTO t VALUES (7, 'seven'), (8, 'eight') RETURNING a")
    before = (cur.rowcount, cur.lastrowid, [d[0] for d in cur.description])
    first = tuple(cur.fetchone())
    return before, first, cur.rowcount, read(cur)


def test_the_change_count_of_a_returning_statement_comes_when_its_rows_are_read(tmp_path):
    theirs, ours = side_by_side(tmp_path, returning_counted_when_read)
    assert ours == theirs


# ---- rows are read as they are fetched ----------------------------------------------------------

def half_read_then(step):
    def case(conn, side):
        cur = conn.execute("SELECT a FROM t ORDER BY a")
        first = tuple(cur.fetchone())
        try:
            during = ("ran", step(conn, side))
        except sqlite3.Error as e:
            during = (type(e), str(e))
        return first, during, read(cur), rows_of(side.other())
    return case


def _write_and(end):
    def step(conn, side):
        conn.execute("INSERT INTO t VALUES (9, 'nine')")
        return getattr(conn, end)()
    return step


HALF_READ = {
    # The statement still reads the table: SQLite refuses to drop it.
    "drop the table": lambda conn, side: conn.execute("DROP TABLE t").rowcount,
    "another statement": lambda conn, side: rows_of(conn, "SELECT b FROM t WHERE a = 2"),
    "commit": _write_and("commit"),
    "rollback": _write_and("rollback"),
    "executescript": lambda conn, side: conn.executescript("INSERT INTO t VALUES (10, 'ten');").rowcount,
    "the same statement on another cursor": lambda conn, side: rows_of(conn, "SELECT a FROM t ORDER BY a"),
    # More texts than either cache holds: the half-read statement leaves the cache, not its cursor.
    "three hundred other statements": lambda conn, side: sum(conn.execute(f"SELECT {i}").fetchone()[0]
                                                             for i in range(300)),
    "another connection reads": lambda conn, side: side.other().execute("SELECT count(*) FROM t").fetchone()[0],
}


@pytest.mark.parametrize("step", HALF_READ)
def test_a_half_read_cursor_goes_on_as_sqlite3s_does(tmp_path, step):
    theirs, ours = side_by_side(tmp_path, half_read_then(HALF_READ[step]))
    assert ours == theirs


def read_to_the_end_then_drop(conn, side):
    cur = conn.execute("SELECT a FROM t WHERE a = 1")
    row = tuple(cur.fetchone())  # the last row: the statement is done with the table
    conn.execute("DROP TABLE t")
    return row, cur.fetchone()


def test_a_statement_whose_last_row_was_fetched_holds_nothing(tmp_path):
    theirs, ours = side_by_side(tmp_path, read_to_the_end_then_drop)
    assert ours == theirs


def fetch_each(sql, times=4):
    def case(conn, side):
        cur = conn.execute(sql)
        seen = []
        for _ in range(times):
            try:
                row = cur.fetchone()
                seen.append(None if row is None else tuple(row))
            except sqlite3.Error as e:
                seen.append((type(e), str(e)))
        return seen
    return case


STREAMED = {
    # SQLite fails on the second row: the first row is lost with the error, as the cursor had
    # already stepped past it.
    "an error at the second row": "SELECT 1 UNION ALL SELECT abs(-9223372036854775808)",
    "an error at the first row": "SELECT abs(-9223372036854775808)",
    # A text cell that is not UTF-8 cannot be read; the cursor stays on it.
    "text that is not UTF-8": "SELECT 'a' AS x UNION ALL SELECT CAST(x'ff' AS TEXT) UNION ALL SELECT 'c'",
}


@pytest.mark.parametrize("case", STREAMED)
def test_a_cursor_fails_on_the_row_where_sqlite3s_fails(tmp_path, case):
    theirs, ours = side_by_side(tmp_path, fetch_each(STREAMED[case]))
    assert ours == theirs


def reexecuted_half_read(conn, side):
    cur = conn.execute("SELECT a FROM t ORDER BY a")
    cur.fetchone()
    cur.execute("SELECT b FROM t ORDER BY a DESC")
    dropped = None
    try:
        conn.execute("DROP TABLE IF EXISTS u")
    except sqlite3.Error as e:
        dropped = str(e)
    return read(cur), dropped


def test_a_cursor_executed_again_lets_go_of_its_last_statement(tmp_path):
    theirs, ours = side_by_side(tmp_path, reexecuted_half_read)
    assert ours == theirs


def closed_cursor_lets_go(conn, side):
    cur = conn.execute("SELECT a FROM t")
    cur.fetchone()
    cur.close()
    conn.execute("DROP TABLE t")
    return cur.description, rows_of(conn, "SELECT name FROM sqlite_master WHERE name = 't'")


def test_a_closed_cursor_lets_go_of_its_statement(tmp_path):
    theirs, ours = side_by_side(tmp_path, closed_cursor_lets_go)
    assert ours == theirs


# ---- schema changes between two runs of one statement ------------------------------------------

SCHEMA_CHANGES = {
    "add a column": "ALTER TABLE t ADD COLUMN c DEFAULT 'new'",
    "drop a column": "ALTER TABLE t DROP COLUMN b",
    "rename a column": "ALTER TABLE t RENAME COLUMN b TO renamed",
}


@pytest.mark.parametrize("where", ["this connection", "another connection"])
@pytest.mark.parametrize("change", SCHEMA_CHANGES)
def test_a_statement_run_again_after_a_schema_change_reads_the_new_columns(tmp_path, change, where):
    def case(conn, side):
        before = read(conn.execute("SELECT * FROM t"))
        (conn if where == "this connection" else side.other()).execute(SCHEMA_CHANGES[change])
        return before, read(conn.execute("SELECT * FROM t")), read(conn.execute("SELECT t.*, t.rowid AS _rid FROM t"))
    theirs, ours = side_by_side(tmp_path, case)
    assert ours == theirs


# ---- executemany ------------------------------------------------------------------------------

def many(sql, make_sets):
    def case(conn, side):
        try:
            cur = conn.executemany(sql, make_sets(conn))
            ran = read(cur)
        except Exception as e:  # noqa: BLE001
            ran = (type(e), str(e))
        return ran, conn.in_transaction, rows_of(conn)
    return case


def reading_sets(conn):
    """Sets that each count the rows of t as they are taken: the earlier sets have run."""
    for _ in range(3):
        yield (conn.execute("SELECT count(*) FROM t").fetchone()[0], "counted")


def failing_generator(conn):
    yield (20, "twenty")
    raise ValueError("the third set could not be made")


EXECUTEMANY = {
    "list of tuples": ("INSERT INTO t VALUES (?, ?)", lambda conn: [(10, "ten"), (11, "eleven")]),
    "generator that reads the table": ("INSERT INTO t VALUES (?, ?)", reading_sets),
    "a later set of a wrong type": ("INSERT INTO t VALUES (?, ?)", lambda conn: [(10, "a"), (11, object())]),
    "a later set of a wrong count": ("INSERT INTO t VALUES (?, ?)", lambda conn: [(10, "a"), (11,)]),
    "a later set that breaks a constraint": ("INSERT INTO t VALUES (?, ?)", lambda conn: [(10, "a"), (1, "dup")],
                                             "CREATE UNIQUE INDEX t_a ON t (a)"),
    "a generator that raises": ("INSERT INTO t VALUES (?, ?)", failing_generator),
    "named placeholders, sequences": ("INSERT INTO t VALUES (:a, :b)", lambda conn: [(12, "x"), (13, "y")]),
    "dicts and a dict subclass": ("INSERT INTO t VALUES (:a, :b)",
                                  lambda conn: [{"a": 1, "b": 2}, Missing(a=3)]),
    "str sets": ("INSERT INTO t VALUES (?, ?)", lambda conn: ["xy", "zw"]),
    "a dict as the sets": ("INSERT INTO t VALUES (?, ?)", lambda conn: {"ab": 1, "cd": 2}),
    "None as a set": ("INSERT INTO t VALUES (?, ?)", lambda conn: [(1, 2), None]),
    "None as the sets": ("INSERT INTO t VALUES (?, ?)", lambda conn: None),
    "no sets": ("INSERT INTO t VALUES (?, ?)", lambda conn: []),
    "update": ("UPDATE t SET b = ? WHERE a = ?", lambda conn: [("uno", 1), ("dos", 2), ("none", 99)]),
    "insert returning": ("INSERT INTO t VALUES (?, ?) RETURNING a", lambda conn: [(30, "x"), (31, "y")]),
    "insert returning once": ("INSERT INTO t VALUES (?, ?) RETURNING a", lambda conn: [(30, "x")]),
    "select": ("SELECT ?, ?", lambda conn: [(1, 2)]),
    "begin": ("BEGIN", lambda conn: [()]),
    "savepoint": ("SAVEPOINT s", lambda conn: [()]),
    "create table": ("CREATE TABLE IF NOT EXISTS u (x)", lambda conn: [(), ()]),
    "syntax error": ("INSRT INTO t VALUES (?, ?)", lambda conn: [(1, 2)]),
    "empty statement": ("", lambda conn: [()]),
}


@pytest.mark.parametrize("case", EXECUTEMANY)
def test_executemany_runs_each_set_as_it_takes_it(tmp_path, case):
    sql, make_sets, *setup = EXECUTEMANY[case]

    def run(conn, side):
        for statement in setup:
            conn.execute(statement)
        return many(sql, make_sets)(conn, side)
    theirs, ours = side_by_side(tmp_path, run)
    assert ours == theirs


def cursor_used_by_its_own_sets(conn, side):
    cur = conn.cursor()

    def sets():
        yield (40, "forty")
        cur.execute("SELECT 1")
        yield (41, "forty-one")
    try:
        cur.executemany("INSERT INTO t VALUES (?, ?)", sets())
    except sqlite3.Error as e:
        return type(e), str(e), rows_of(conn)


def cursor_used_by_a_lookup(conn, side):
    cur = conn.cursor()

    class Reentrant(dict):
        def __getitem__(self, key):
            cur.fetchone()
            return 1
    try:
        cur.execute("SELECT :a", Reentrant())
    except sqlite3.Error as e:
        return type(e), str(e)


@pytest.mark.parametrize("case", [cursor_used_by_its_own_sets, cursor_used_by_a_lookup],
                         ids=["executemany's sets", "a parameter's lookup"])
def test_a_cursor_used_from_inside_its_own_execute_is_refused(tmp_path, case):
    theirs, ours = side_by_side(tmp_path, case)
    assert ours == theirs


# ---- the caller's code, run between a statement's preparation and its run ----------------------

class UsingTheConnection(dict):
    """A mapping whose lookup of a name runs `step` on the connection and binds what it gives."""

    def __init__(self, conn, step):
        super().__init__()
        self.conn, self.step = conn, step

    def __getitem__(self, key):
        return self.step(self.conn)


STEPS = {
    "reads the table": lambda conn: conn.execute("SELECT count(*) FROM t").fetchone()[0],
    "runs the same statement": lambda conn: len(conn.execute("SELECT *, :a AS v FROM t", {"a": 0}).fetchall()),
    "commits": lambda conn: conn.commit(),
    "rolls back": lambda conn: conn.rollback(),
    "adds a column": lambda conn: conn.execute("ALTER TABLE t ADD COLUMN c DEFAULT 'new'").rowcount,
    "drops the table": lambda conn: conn.execute("DROP TABLE t").rowcount,
}
STATEMENTS = {"query": "SELECT *, :a AS v FROM t", "write": "INSERT INTO t (a, b) VALUES (:a, 'x')"}


@pytest.mark.parametrize("statement", STATEMENTS)
@pytest.mark.parametrize("step", STEPS)
def test_the_parameters_own_code_may_use_the_connection(tmp_path, step, statement):
    def case(conn, side):
        conn.execute("INSERT INTO t VALUES (4, 'four')")  # an open transaction
        try:
            ran = read(conn.execute(STATEMENTS[statement], UsingTheConnection(conn, STEPS[step])))
        except sqlite3.Error as e:
            ran = (type(e), str(e))
        return ran, conn.in_transaction, rows_of(side.other(), "SELECT * FROM t ORDER BY rowid")
    theirs, ours = side_by_side(tmp_path, case)
    assert ours == theirs


def between_sets(step):
    def sets(conn):
        yield (20, "twenty")
        step(conn)
        yield (21, "twenty-one")
    return sets


@pytest.mark.parametrize("step", ["commits", "rolls back", "adds a column"])
def test_executemany_sets_own_code_may_use_the_connection(tmp_path, step):
    def case(conn, side):
        ran = many("INSERT INTO t (a, b) VALUES (?, ?)", between_sets(STEPS[step]))(conn, side)
        return ran, rows_of(side.other(), "SELECT * FROM t ORDER BY rowid")
    theirs, ours = side_by_side(tmp_path, case)
    assert ours == theirs


# ---- executescript ----------------------------------------------------------------------------

def script(text):
    def case(conn, side):
        cur = conn.cursor()
        cur.execute("SELECT a FROM t ORDER BY a")
        cur.fetchone()
        try:
            ran = ("ran", cur.executescript(text) is cur)
        except Exception as e:  # noqa: BLE001
            ran = (type(e), str(e))
        return ran, read(cur), conn.in_transaction, rows_of(conn)
    return case


SCRIPTS = {
    "statements": "INSERT INTO t VALUES (50, 'x'); UPDATE t SET b = 'y' WHERE a = 1;",
    "a failing statement": "INSERT INTO t VALUES (51, 'x'); INSRT INTO t VALUES (52, 'y'); INSERT INTO t VALUES (53, 'z');",
    "a null character": "INSERT INTO t VALUES (54, 'x');\0",
    "an open transaction": "BEGIN; INSERT INTO t VALUES (55, 'x');",
    "blank": "  -- nothing\n",
}


@pytest.mark.parametrize("case", SCRIPTS)
def test_executescript_as_sqlite3s(tmp_path, case):
    theirs, ours = side_by_side(tmp_path, script(SCRIPTS[case]))
    assert ours == theirs


def script_after_a_write(conn, side):
    conn.execute("INSERT INTO t VALUES (60, 'x')")
    conn.executescript("SELECT 1;")
    return conn.in_transaction, rows_of(side.other())


def test_executescript_commits_first(tmp_path):
    theirs, ours = side_by_side(tmp_path, script_after_a_write)
    assert ours == theirs


class Closing(dict):
    def __init__(self, conn):
        super().__init__()
        self.conn = conn

    def __getitem__(self, key):
        self.conn.close()
        return 1


def closing_sets(conn):
    yield (20, "twenty")
    conn.close()
    yield (21, "twenty-one")


# Python 3.13's sqlite3 crashes on these and on the next (a segmentation fault): they run on this
# library's connection only.
@pytest.mark.parametrize("call", [
    lambda conn: conn.execute("SELECT :a", Closing(conn)),
    lambda conn: conn.executemany("INSERT INTO t VALUES (?, ?)", closing_sets(conn)),
], ids=["a parameter's lookup", "executemany's sets"])
def test_the_parameters_own_code_may_close_the_connection(tmp_path, call):
    side = Side("ours", str(tmp_path / "ours.db"))
    with pytest.raises(sqlite3.ProgrammingError, match="^Cannot operate on a closed database.$"):
        call(side.conn)
    assert rows_of(side.other(), "SELECT a FROM t ORDER BY rowid") == [(1,), (2,), (3,)]
    side.close()


def test_a_cursor_refused_to_its_own_sets_goes_on_with_them(tmp_path):
    side = Side("ours", str(tmp_path / "ours.db"))
    cur = side.conn.cursor()
    refused = []

    def sets():
        yield (20, "twenty")
        try:
            cur.execute("SELECT 1")
        except sqlite3.ProgrammingError as e:
            refused.append(str(e))
        yield (21, "twenty-one")
    assert cur.executemany("INSERT INTO t VALUES (?, ?)", sets()).rowcount == 2
    assert refused == ["Recursive use of cursors not allowed."]
    assert rows_of(side.conn)[-2:] == [(20, "twenty"), (21, "twenty-one")]
    side.close()


# ---- deliberate differences ------------------------------------------------------------------
# Each: the case, what this library gives, and why it differs from sqlite3.

class Index:
    def __index__(self):
        return 7


class Conforming:
    def __conform__(self, protocol):
        return 42


DELIBERATE = {
    # The store's functions take ids as the caller holds them (numpy integers among them), with the
    # same conversion as execute(): a value with __index__ binds as that integer.
    "a value with __index__": (
        lambda conn, side: read(conn.execute("SELECT ?", (Index(),))),
        ("value", (["?"], [(7,)], -1, 3))),
    # The connection has no adapters: neither register_adapter()'s nor the default date adapters
    # (deprecated since Python 3.12), nor __conform__. Such a value is refused as any other type is.
    "a date": (
        lambda conn, side: read(conn.execute("SELECT ?", (datetime.date(2024, 5, 1),))),
        ("error", sqlite3.ProgrammingError, "Error binding parameter 1: type 'datetime.date' is not supported")),
    "__conform__": (
        lambda conn, side: read(conn.execute("SELECT ?", (Conforming(),))),
        ("error", sqlite3.ProgrammingError, "Error binding parameter 1: type 'Conforming' is not supported")),
    # Every function of the library words a call that fits it as Python words one to a def with
    # the same parameters.
    "an argument of the wrong type": (
        lambda conn, side: conn.execute(b"SELECT 1"),
        ("error", TypeError, "Connection.execute() argument 'sql' must be str, not bytes")),
}


@pytest.mark.parametrize("case", DELIBERATE)
def test_deliberate_differences_from_sqlite3(tmp_path, case):
    run, expected = DELIBERATE[case]
    (theirs, _), (ours, _) = side_by_side(tmp_path, run)
    assert ours == expected
    assert theirs != expected
