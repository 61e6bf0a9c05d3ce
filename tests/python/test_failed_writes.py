"""Writes of several statements on every kind of connection a host may pass (this library's, a
wrapper of it, sqlite3 in each of its transaction modes), inside whatever the caller has open:
what a cluster save, ingestion's write steps and `tx` leave when one of their statements fails,
and what they commit when none does.

Each failing case holds the same invariants: none of the failed write's rows remain; nothing
another writer committed changes; no transaction that the write began stays open; the caller's
own transaction is neither committed nor rolled back, unless SQLite rolled it back or an earlier
write that succeeded committed it; and the error is the failed statement's own."""

from __future__ import annotations

import sqlite3
import threading

import numpy as np
import pytest

from host_proxies import Proxy
from korvel_algo.clustering import Cluster
from korvel_core.agent import ingest
from korvel_core.agent import store as agent_store
from korvel_core.store import VectorStore
from korvel_core.store import clusters
from korvel_core.store import sqlite as db
from other_connection import committed
from test_ingest import TWO_TASKS, ops, task  # noqa: F401 - ops is test_ingest's fixture of fake operators

KINDS = ["connect", "proxy of connect", "isolation_level None", "isolation_level ''", "isolation_level IMMEDIATE",
         "autocommit True", "autocommit False"]
SQLITE3_MODES = {"isolation_level None": dict(isolation_level=None), "isolation_level ''": dict(isolation_level=""),
                 "isolation_level IMMEDIATE": dict(isolation_level="IMMEDIATE"),
                 "autocommit True": dict(autocommit=True), "autocommit False": dict(autocommit=False)}
CALLER_STATES = ["none", "transaction", "savepoint"]
BIG = "x" * 20000  # a value that needs pages of its own


def open_kind(kind, path):
    conn = db.connect(path)
    if kind == "connect":
        return conn
    if kind == "proxy of connect":
        return Proxy(conn)
    conn.close()
    plain = sqlite3.connect(path, check_same_thread=False, **SQLITE3_MODES[kind])
    plain.row_factory = sqlite3.Row
    return plain


def begins_itself(kind):
    return kind not in ("isolation_level None", "autocommit True")


def enter_caller_state(conn, kind, state):
    """What the caller has open when the write starts: nothing, a transaction of its own, or a
    savepoint of its own, each holding one row of its own that nobody has committed."""
    if state == "none":
        return
    if state == "transaction" and not begins_itself(kind):
        conn.execute("BEGIN")
    if state == "savepoint":
        conn.execute("SAVEPOINT caller")
    conn.execute("INSERT INTO caller VALUES ('pending')")


def finish(conn):
    """The caller's next commit, in whatever way its connection's mode commits."""
    if conn.in_transaction:
        conn.execute("COMMIT")


def fill_the_disk(conn):
    """From now on, a write that needs a new page fails as on a full disk."""
    pages = conn.execute("PRAGMA page_count").fetchone()[0]
    conn.execute(f"PRAGMA max_page_count = {pages}")


def refuse(setup, table, events, when, how):
    """A trigger on `table` that refuses the rows for which `when` holds: ABORT before the
    statement changes anything, FAIL after the row is in (which a statement's FAIL keeps),
    ROLLBACK before, taking the whole transaction with it."""
    timing = "AFTER" if how == "FAIL" else "BEFORE"
    for event in events:
        setup.execute(f"CREATE TRIGGER refuse_{table}_{event.split()[0].lower()} {timing} {event} ON {table} "
                      f"WHEN {when} BEGIN SELECT RAISE({how}, 'refused'); END")


ERRORS = {
    "ABORT": (sqlite3.IntegrityError, "refused"),
    "FAIL": (sqlite3.IntegrityError, "refused"),
    "ROLLBACK": (sqlite3.IntegrityError, "refused"),
    "NOT NULL": (sqlite3.IntegrityError, "NOT NULL constraint failed"),
    "full disk": (sqlite3.OperationalError, "database or disk is full"),
}


class Memory:
    """A memory database, another writer's committed rows in it, and the caller's connection of
    one kind."""

    def __init__(self, tmp_path, kind):
        self.path = str(tmp_path / "mem.db")
        self.kind = kind
        setup = db.connect(self.path)
        clusters.ensure_schema(setup)
        agent_store.ensure_schema(setup)
        setup.executescript("CREATE TABLE caller (x TEXT); CREATE TABLE other (x TEXT);")
        self.setup = setup

    def other_writer_commits(self):
        other = db.connect(self.path)
        other.execute("INSERT INTO other VALUES ('committed by another writer')")
        other.commit()
        clusters.upsert_with_members(other, Cluster(id="cl_a", centroid=np.ones(2), count=1, last_ts=1,
                                                    preview=["another writer"], members=["m1"]),
                                     owner_id="agent-1", owner_type="agent", kind="agent_case", member_type="case")
        other.close()

    def open(self):
        self.setup.close()
        self.conn = open_kind(self.kind, self.path)
        return self.conn

    def committed(self, sql):
        return committed(self.path, sql)

    def seen(self, sql):
        return [tuple(r) for r in self.conn.execute(sql).fetchall()]


def caller_expectations(memory, state, how, committed_by_earlier_write=False):
    """The caller's pending row and the transactions, after a write failed."""
    conn, kind = memory.conn, memory.kind
    caller_open = state != "none" and not committed_by_earlier_write  # the caller's own, if still there
    open_before_the_failure = caller_open or kind == "autocommit False"  # that driver keeps one open
    # RAISE(ROLLBACK) ends the whole transaction; so does a full disk, unless SQLite could take
    # back the failing statement alone (its choice, by the statement's shape): both are SQLite's.
    ended_by_sqlite = how == "ROLLBACK" or how == "full disk" and open_before_the_failure and not conn.in_transaction
    if state == "none":
        pending = []
    elif committed_by_earlier_write:
        pending = [("pending",)]
    else:
        pending = [] if ended_by_sqlite else [("pending",)]
    assert memory.seen("SELECT x FROM caller") == pending
    assert memory.committed("SELECT x FROM caller") == (pending if committed_by_earlier_write else [])
    # A transaction the write began is ended; the caller's stays open unless SQLite ended it.
    assert conn.in_transaction == (open_before_the_failure and not ended_by_sqlite)
    if state == "savepoint" and caller_open and not ended_by_sqlite:
        conn.execute("RELEASE caller")  # the caller's savepoint is still there


# ---- the cluster save -------------------------------------------------------------------------

# (statement that fails, how): the save upserts cluster cl_a, which another writer committed
# with member m1, then adds members m1 (stored already), m2 and m3.
SAVE_FAILURES = [(target, how) for target in ("cluster row", "member m2", "member m3")
                 for how in ("ABORT", "FAIL", "ROLLBACK", "NOT NULL", "full disk")
                 if not (target == "member m3" and how == "NOT NULL")]


def failing_save(memory, target, how):
    """Arms the failure; returns the save's arguments."""
    setup = memory.setup
    members = ["m1", "m2", "m3"]
    kw = dict(owner_id="agent-1", owner_type="agent", kind="agent_case", member_type="case")
    preview = ["failing save"]
    if how in ("ABORT", "FAIL", "ROLLBACK"):
        if target == "cluster row":
            refuse(setup, "cluster", ["INSERT", "UPDATE"], "NEW.count = 99", how)
        else:
            refuse(setup, "cluster_member", ["INSERT"], f"NEW.member_id = '{target.split()[1]}'", how)
    elif how == "NOT NULL":
        kw["owner_id" if target == "cluster row" else "member_type"] = None
    elif target == "cluster row":
        preview = [BIG]
    else:
        members[members.index(target.split()[1])] += BIG
    setup.commit()
    return Cluster(id="cl_a", centroid=np.zeros(2), count=99, last_ts=2, preview=preview, members=members), kw


@pytest.mark.parametrize("target, how", SAVE_FAILURES, ids=[f"{t}-{h}" for t, h in SAVE_FAILURES])
@pytest.mark.parametrize("state", CALLER_STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_cluster_save_leaves_nothing_of_its_own(tmp_path, kind, state, target, how):
    memory = Memory(tmp_path, kind)
    memory.other_writer_commits()
    record, kw = failing_save(memory, target, how)
    conn = memory.open()
    before = memory.committed("SELECT * FROM cluster"), memory.committed("SELECT * FROM cluster_member")
    enter_caller_state(conn, kind, state)
    if how == "full disk":
        fill_the_disk(conn)

    error, text = ERRORS[how]
    with pytest.raises(error, match=text) as raised:
        clusters.upsert_with_members(conn, record, **kw)
    assert raised.value.__context__ is None  # the save's own error, not one of its undo

    assert (memory.seen("SELECT * FROM cluster"), memory.seen("SELECT * FROM cluster_member")) == before
    assert (memory.committed("SELECT * FROM cluster"), memory.committed("SELECT * FROM cluster_member")) == before
    assert memory.committed("SELECT x FROM other") == [("committed by another writer",)]
    caller_expectations(memory, state, how)
    finish(conn)  # the caller's next commit finds no half save to make durable
    assert (memory.committed("SELECT * FROM cluster"), memory.committed("SELECT * FROM cluster_member")) == before


@pytest.mark.parametrize("state", CALLER_STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_cluster_save_commits_on_every_kind(tmp_path, kind, state):
    memory = Memory(tmp_path, kind)
    memory.other_writer_commits()
    conn = memory.open()
    enter_caller_state(conn, kind, state)
    clusters.upsert_with_members(conn, Cluster(id="cl_a", centroid=np.zeros(2), count=2, last_ts=2, preview=["saved"],
                                               members=["m1", "m2"]),
                                 owner_id="agent-1", owner_type="agent", kind="agent_case", member_type="case")
    assert memory.committed("SELECT count, preview_json FROM cluster") == [(2, '["saved"]')]
    assert memory.committed("SELECT member_id FROM cluster_member ORDER BY rowid") == [("m1",), ("m2",)]
    # As it always has, the save commits whatever was open on the connection.
    assert memory.committed("SELECT x FROM caller") == ([] if state == "none" else [("pending",)])
    assert conn.in_transaction == (kind == "autocommit False")


# ---- ingestion's write steps --------------------------------------------------------------------

# (write step that fails, how): the memory cell of the first task (the run's first write), the
# case row of that task (after its cell committed), or the case's vector id on its row (after
# the vector went into the index).
INGEST_FAILURES = [(target, how) for target in ("memory cell", "case row", "case vector id")
                   for how in ("ABORT", "FAIL", "ROLLBACK", "NOT NULL", "full disk")
                   if not (target == "case vector id" and how in ("NOT NULL", "full disk"))]


def arm_ingest_failure(memory, ops, target, how):
    """Arms the failure; returns the trace to ingest."""
    setup, messages = memory.setup, TWO_TASKS
    table = "agent_memcell" if target == "memory cell" else "agent_case"
    if how in ("ABORT", "FAIL", "ROLLBACK"):
        event = "UPDATE OF embedding_id" if target == "case vector id" else "INSERT"
        refuse(setup, table, [event], "1", how)
    elif how == "NOT NULL":
        # A column of the host's that the stand-in store does not fill.
        setup.execute(f"DROP TABLE {table}")
        create = next(s for s in agent_store.SCHEMA.split(";") if f"CREATE TABLE IF NOT EXISTS {table} " in s)
        setup.execute(create.replace("    created_at", "    reviewed TEXT NOT NULL,\n    created_at", 1))
    else:
        messages = [{"role": "system", "content": "You are an agent."}] + task("Find a flight. " + BIG)
        if target == "case row":
            # The disk fills once the cell is in: the case is extracted between the two writes.
            original = ops.AgentCaseExtractor.aextract_with_reason

            async def extract(self, cell):
                fill_the_disk(memory.conn)
                return await original(self, cell)
            ops.AgentCaseExtractor.aextract_with_reason = extract
    setup.commit()
    return messages


@pytest.mark.parametrize("target, how", INGEST_FAILURES, ids=[f"{t}-{h}" for t, h in INGEST_FAILURES])
@pytest.mark.parametrize("state", CALLER_STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_ingestion_write_leaves_nothing_of_its_own(tmp_path, ops, kind, state, target, how):
    memory = Memory(tmp_path, kind)
    memory.other_writer_commits()
    messages = arm_ingest_failure(memory, ops, target, how)
    conn = memory.open()
    enter_caller_state(conn, kind, state)
    if how == "full disk" and target == "memory cell":
        fill_the_disk(conn)
    faiss = VectorStore()

    error, text = ERRORS[how]
    with pytest.raises(error, match=text):
        ingest.ingest_agent_trace(conn, faiss, messages, agent_id="agent-1", session_id="s", base_ts_ms=1)

    cells = [] if target == "memory cell" else [(1,)]
    assert memory.seen("SELECT count(*) FROM agent_memcell") == [(len(cells),)]
    assert memory.committed("SELECT count(*) FROM agent_memcell") == [(len(cells),)]
    assert memory.seen("SELECT count(*) FROM agent_case") == [(0,)]
    assert memory.committed("SELECT count(*) FROM agent_case") == [(0,)]
    assert faiss.index.ntotal == 0  # a case vector that went in came out with its row
    assert memory.committed("SELECT x FROM other") == [("committed by another writer",)]
    assert memory.committed("SELECT count(*) FROM cluster_member") == [(1,)]
    # The first cell's write, when it succeeded, committed what the caller had open.
    caller_expectations(memory, state, how, committed_by_earlier_write=bool(cells) and state != "none")
    finish(conn)
    assert memory.committed("SELECT count(*) FROM agent_case") == [(0,)]


@pytest.mark.parametrize("state", CALLER_STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_an_ingestion_commits_on_every_kind(tmp_path, ops, kind, state):
    memory = Memory(tmp_path, kind)
    conn = memory.open()
    enter_caller_state(conn, kind, state)
    status = ingest.ingest_agent_trace(conn, VectorStore(), TWO_TASKS, agent_id="agent-1", session_id="s",
                                       base_ts_ms=1)
    assert (status["cells"], status["cases"], status["failed"]) == (2, 2, [])
    assert memory.committed("SELECT count(*) FROM agent_memcell") == [(2,)]
    assert memory.committed("SELECT count(*), count(embedding_id) FROM agent_case") == [(2, 2)]
    assert memory.committed("SELECT x FROM caller") == ([] if state == "none" else [("pending",)])
    assert conn.in_transaction == (kind == "autocommit False")


# ---- tx ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("state", CALLER_STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_tx_takes_back_its_block_and_nothing_else(tmp_path, kind, state):
    memory = Memory(tmp_path, kind)
    conn = memory.open()
    enter_caller_state(conn, kind, state)
    with pytest.raises(ZeroDivisionError):
        with db.tx(conn):
            conn.execute("INSERT INTO other VALUES ('the block')")
            conn.execute("INSERT INTO other VALUES ('the block, again')")
            1 / 0
    assert memory.seen("SELECT x FROM other") == []
    caller_expectations(memory, state, "ABORT")
    with db.tx(conn):
        conn.execute("INSERT INTO other VALUES ('the next block')")
    assert memory.committed("SELECT x FROM other") == [("the next block",)]
    assert conn.in_transaction == (kind == "autocommit False")


# ---- a transaction ended under a save -------------------------------------------------------------

class NestedSaveAfter:
    """A host's wrapper of its connection that, once the save's cluster row is written, runs a
    second save of its own on the same connection, whose commit ends the first save's transaction."""

    def __init__(self, inner, statement):
        self.inner, self.statement, self.ran = inner, statement, False

    def execute(self, sql, parameters=()):
        cursor = self.inner.execute(sql, parameters)
        if sql.startswith(self.statement) and not self.ran:
            self.ran = True
            clusters.upsert_with_members(self.inner, Cluster(id="cl_b", centroid=np.ones(2), count=7, last_ts=7,
                                                             preview=["nested"], members=["n1"]),
                                         owner_id="agent-1", owner_type="agent", kind="agent_case",
                                         member_type="case")
        return cursor

    def __getattr__(self, name):
        return getattr(self.inner, name)


@pytest.mark.parametrize("state", CALLER_STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_save_whose_transaction_another_user_ended_writes_nothing_more(tmp_path, kind, state):
    memory = Memory(tmp_path, kind)
    conn = memory.open()
    enter_caller_state(conn, kind, state)
    shared = NestedSaveAfter(conn, "INSERT INTO cluster ")
    outer = Cluster(id="cl_a", centroid=np.zeros(2), count=2, last_ts=2, preview=["outer"], members=["m1", "m2"])
    kw = dict(owner_id="agent-1", owner_type="agent", kind="agent_case", member_type="case")
    if kind == "autocommit False":
        # That driver begins a new transaction at once after a commit: the save cannot tell, and
        # goes on in the new one to its own commit.
        clusters.upsert_with_members(shared, outer, **kw)
        members = [("m1",), ("m2",), ("n1",)]
    else:
        with pytest.raises(sqlite3.ProgrammingError, match="^Another user of the connection ended the transaction"):
            clusters.upsert_with_members(shared, outer, **kw)
        members = [("n1",)]  # the nested save's commit took the outer row along, but no member
    assert shared.ran
    assert memory.committed("SELECT cluster_id, count FROM cluster ORDER BY cluster_id") == [("cl_a", 2), ("cl_b", 7)]
    assert memory.committed("SELECT member_id FROM cluster_member ORDER BY member_id") == members
    assert memory.seen("SELECT member_id FROM cluster_member ORDER BY member_id") == members


# ---- two writers --------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["isolation_level None", "autocommit True", "connect"])
def test_a_failed_save_never_takes_back_what_another_writers_save_counted(tmp_path, kind):
    """Two writers, each on a connection of its own to one file, save one cluster over and over:
    one's saves fail at their last member, the other's succeed. The cluster's members are always
    all those that the succeeding saves listed."""
    memory = Memory(tmp_path, kind)
    refuse(memory.setup, "cluster_member", ["INSERT"], "NEW.member_id = 'bad'", "ABORT")
    memory.setup.commit()
    memory.setup.close()
    failing_conn, saving_conn = open_kind(kind, memory.path), open_kind(kind, memory.path)
    kw = dict(owner_id="agent-1", owner_type="agent", kind="agent_case", member_type="case")
    done, errors = threading.Event(), []

    def failing():
        n = 0
        while not done.is_set():
            n += 1
            try:
                clusters.upsert_with_members(failing_conn, Cluster(id="cl_a", centroid=np.zeros(2), count=-n,
                                                                   last_ts=n, preview=["failed"],
                                                                   members=[f"s{n}", f"f{n}", "bad"]), **kw)
            except sqlite3.Error as e:
                errors.append(str(e))
    thread = threading.Thread(target=failing)
    thread.start()
    try:
        saved = []
        for n in range(1, 151):
            saved.append(f"s{n}")
            clusters.upsert_with_members(saving_conn, Cluster(id="cl_a", centroid=np.zeros(2), count=len(saved),
                                                              last_ts=n, preview=["saved"], members=list(saved)), **kw)
    finally:
        done.set()
        thread.join()
    assert errors and set(errors) <= {"refused", "database is locked"}
    members = [m for (m,) in committed(memory.path, "SELECT member_id FROM cluster_member ORDER BY rowid")]
    assert sorted(members) == sorted(saved)
    assert committed(memory.path, "SELECT count FROM cluster") == [(150,)]
