import json
import re
import sqlite3
import threading
import time

import numpy as np
import pytest

from host_proxies import Proxy
from korvel_algo.clustering import Cluster
from korvel_core.store import clusters
from korvel_core.store import sqlite as db
from other_connection import committed


def tables(conn):
    return {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')")}


def cluster(id_="cl_1", members=("a", "b", "a"), **fields):
    values = dict(id=id_, centroid=np.array([0.5, -1.0, 2.25]), count=3, last_ts=1000,
                  preview=["first", "zweite Ä"], members=list(members))
    values.update(fields)
    return Cluster(**values)


def upsert(conn, c, owner_id="agent-1", kind="agent_case", member_type="case", **scope):
    clusters.upsert_with_members(conn, c, owner_id=owner_id, owner_type="agent", kind=kind,
                                 member_type=member_type, **scope)


def test_ensure_schema_creates_once(conn):
    clusters.ensure_schema(conn)
    assert {"cluster", "cluster_member", "ix_cluster_owner_kind", "ix_cluster_member_reverse"} <= tables(conn)
    conn.execute("DROP INDEX ix_cluster_owner_kind")
    conn.commit()
    db.upsert_session(conn, "s1", "d", None)  # an open write that ensure_schema must not commit
    clusters.ensure_schema(conn)
    assert "ix_cluster_owner_kind" not in tables(conn)
    assert conn.in_transaction
    conn.rollback()


def test_ensure_schema_completes_a_half_schema(conn):
    conn.executescript(clusters.SCHEMA.split(";")[0] + ";")  # only the cluster table
    conn.execute("INSERT INTO cluster VALUES ('c', 'default', 'default', 'o', 't', 'k', x'', 0, 0, "
                 "'[]', 'a', 'b')")
    conn.commit()
    clusters.ensure_schema(conn)
    assert "cluster_member" in tables(conn)
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 1


def test_mint_cluster_id():
    ids = {clusters.mint_cluster_id() for _ in range(50)}
    assert len(ids) == 50
    assert all(re.fullmatch(r"cl_[0-9a-f]{12}", i) for i in ids)


def test_now_format():
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", clusters._now())


def test_first_upsert_stores_row_members_and_commits(conn):
    db.upsert_session(conn, "pending", "d", None)  # left uncommitted by another writer
    upsert(conn, cluster())
    assert not conn.in_transaction  # the upsert committed the whole connection
    row = conn.execute("SELECT * FROM cluster").fetchone()
    assert row["created_at"] == row["updated_at"]
    assert len(row["centroid_blob"]) == 12
    assert row["preview_json"] == '["first", "zweite Ä"]'
    members = conn.execute("SELECT member_id, member_type, added_ts FROM cluster_member "
                           "ORDER BY rowid").fetchall()
    assert [tuple(m) for m in members] == [("a", "case", row["created_at"]), ("b", "case", row["created_at"])]
    [listed] = clusters.list_for_owner(conn, "agent-1", "agent_case")
    assert listed.id == "cl_1" and listed.count == 3 and listed.last_ts == 1000
    assert listed.centroid.dtype == np.float32 and listed.centroid.tolist() == [0.5, -1.0, 2.25]
    assert listed.preview == ["first", "zweite Ä"] and listed.members == ["a", "b"]


def test_second_upsert_keeps_first_scope_and_adds_members(conn):
    upsert(conn, cluster())
    first = dict(conn.execute("SELECT * FROM cluster").fetchone())
    upsert(conn, cluster(members=["b", "c"], count=9, last_ts=2000, preview=["new"],
                         centroid=[1.0, 2.0]),
           owner_id="other", kind="other_kind", member_type="episode")
    row = dict(conn.execute("SELECT * FROM cluster").fetchone())
    assert (row["owner_id"], row["kind"], row["created_at"]) == (first["owner_id"], first["kind"],
                                                                 first["created_at"])
    assert row["count"] == 9 and row["last_ts_ms"] == 2000 and row["preview_json"] == '["new"]'
    assert row["updated_at"] >= first["updated_at"]
    types = dict(conn.execute("SELECT member_id, member_type FROM cluster_member").fetchall())
    assert types == {"a": "case", "b": "case", "c": "episode"}
    [listed] = clusters.list_for_owner(conn, "agent-1", "agent_case")
    assert listed.members == ["a", "b", "c"] and listed.centroid.tolist() == [1.0, 2.0]
    assert clusters.list_for_owner(conn, "other", "other_kind") == []


def test_listing_scope_and_order(conn):
    upsert(conn, cluster("cl_a", members=[]))
    upsert(conn, cluster("cl_b"), app_id="app2")
    upsert(conn, cluster("cl_c"), project_id="p2")
    conn.execute("UPDATE cluster SET owner_type = 'human' WHERE cluster_id = 'cl_a'")
    upsert(conn, cluster("cl_d"))
    upsert(conn, cluster("cl_a", members=[]))  # upserted again: keeps its place
    assert [c.id for c in clusters.list_for_owner(conn, "agent-1", "agent_case")] == ["cl_a", "cl_d"]
    assert [c.id for c in clusters.list_for_owner(conn, "agent-1", "agent_case", app_id="app2")] == ["cl_b"]
    assert clusters.list_for_owner(conn, "agent-1", "agent_case")[0].members == []
    assert clusters.list_for_owner(conn, "nobody", "agent_case") == []


@pytest.mark.parametrize("bad_id", ["", None])
def test_missing_id_is_refused_after_the_schema_check(tmp_path, bad_id):
    conn = db.connect(str(tmp_path / "m.db"))
    with pytest.raises(ValueError, match="^cluster id must be set before persisting$"):
        upsert(conn, cluster(bad_id))
    assert {"cluster", "cluster_member"} <= tables(conn)
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 0
    assert db.connect(str(tmp_path / "m.db")).execute(
        "SELECT count(*) FROM sqlite_master WHERE name = 'cluster'").fetchone()[0] == 1


@pytest.mark.parametrize("stored, preview", [("[]", []), ("null", []), ("0", []), ('""', []),
                                             ("{}", []), ('["é", 1]', ["é", 1])])
def test_empty_previews_read_back_as_a_new_list(conn, stored, preview):
    upsert(conn, cluster())
    conn.execute("UPDATE cluster SET preview_json = ?", (stored,))
    assert clusters.list_for_owner(conn, "agent-1", "agent_case")[0].preview == preview


def test_bad_preview_json_fails_the_listing(conn):
    upsert(conn, cluster())
    conn.execute("UPDATE cluster SET preview_json = '[1,'")
    with pytest.raises(json.JSONDecodeError):
        clusters.list_for_owner(conn, "agent-1", "agent_case")


def test_centroid_conversions(conn):
    upsert(conn, cluster(centroid=np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float64)))
    blob = conn.execute("SELECT centroid_blob FROM cluster").fetchone()[0]
    assert np.frombuffer(blob, dtype="<f4").tolist() == [1.0, 2.0, 3.0, 4.0]
    with pytest.raises((TypeError, ValueError)):
        upsert(conn, cluster("cl_2", centroid=["x"]))


@pytest.mark.parametrize("fields, error", [
    (dict(centroid=["x"]), ValueError),
    (dict(count="many"), ValueError),
    (dict(last_ts=None), TypeError),
    (dict(preview=[object()]), TypeError),
])
def test_unconvertible_record_fails_after_the_schema_step(tmp_path, fields, error):
    path = str(tmp_path / "m.db")
    conn = db.connect(path)
    with pytest.raises(error):
        upsert(conn, cluster(**fields))
    assert {"cluster", "cluster_member"} <= tables(db.connect(path))  # created and committed
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 0


@pytest.mark.parametrize("fields, error, message", [
    (dict(preview=["ok", "cut \ud83d"]), UnicodeEncodeError, "surrogates not allowed"),
    (dict(preview=[{"k\udc80": 1}]), UnicodeEncodeError, "surrogates not allowed"),
    (dict(count=2 ** 63), OverflowError, "count"),
    (dict(count=-2 ** 63 - 1), OverflowError, "count"),
    (dict(last_ts=2 ** 63), OverflowError, "last_ts"),
])
def test_a_record_the_database_cannot_hold_is_refused_before_anything_is_written(conn, fields, error, message):
    upsert(conn, cluster("cl_0"))
    with pytest.raises(error, match=message):
        upsert(conn, cluster(**fields))
    assert not conn.in_transaction
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 1
    assert conn.execute("SELECT count(*) FROM cluster_member WHERE cluster_id = 'cl_1'").fetchone()[0] == 0
    assert [c.id for c in clusters.list_for_owner(conn, "agent-1", "agent_case")] == ["cl_0"]


def test_record_extremes_that_fit_are_stored(conn):
    upsert(conn, cluster(count=2 ** 63 - 1, last_ts=-2 ** 63))
    [listed] = clusters.list_for_owner(conn, "agent-1", "agent_case")
    assert (listed.count, listed.last_ts) == (2 ** 63 - 1, -2 ** 63)


def test_unserialisable_preview_writes_nothing(conn):
    with pytest.raises(TypeError, match="not JSON serializable"):
        upsert(conn, cluster(preview=[object()]))
    clusters.ensure_schema(conn)
    assert conn.execute("SELECT count(*) FROM cluster").fetchone()[0] == 0


def test_members_for(conn):
    upsert(conn, cluster("cl_a", members=["x", "y"]))
    assert clusters._members_for(conn, []) == {}
    assert clusters._members_for(conn, ["cl_z", "cl_a"]) == {"cl_z": [], "cl_a": ["x", "y"]}
    repeated = clusters._members_for(conn, ["cl_a", "cl_z", "cl_a"])
    assert repeated == {"cl_a": ["x", "y"], "cl_z": []} and list(repeated) == ["cl_a", "cl_z"]


def test_row_to_algo_uses_the_module_cluster_type(conn, monkeypatch):
    upsert(conn, cluster())
    row = conn.execute("SELECT * FROM cluster").fetchone()
    seen = []
    monkeypatch.setattr(clusters, "Cluster", lambda **kw: seen.append(kw) or kw)
    out = clusters._row_to_algo(row, ("m1",))
    assert set(seen[0]) == {"id", "centroid", "count", "last_ts", "preview", "members"}
    assert out["members"] == ["m1"] and isinstance(out["members"], list)
    given = ["m1"]
    out = clusters._row_to_algo(row, given)
    given.append("m2")  # the record keeps a list of its own
    assert out["members"] == ["m1"]


@pytest.mark.parametrize("call", [
    lambda: clusters.ensure_schema(None),
    lambda: clusters.list_for_owner(None, "agent-1", "agent_case"),
    lambda: upsert(None, cluster()),
])
def test_a_missing_connection_is_an_attribute_error(call):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute"):
        call()


def test_works_on_a_host_sqlite3_connection(tmp_path):
    plain = sqlite3.connect(str(tmp_path / "p.db"))
    plain.row_factory = sqlite3.Row
    upsert(plain, cluster())
    assert [c.members for c in clusters.list_for_owner(plain, "agent-1", "agent_case")] == [["a", "b"]]


def test_a_proxy_of_our_connection_is_called_for_every_statement(conn, proxy_of):
    wrapped = proxy_of(conn)
    clusters.ensure_schema(wrapped)
    upsert(wrapped, cluster())
    listed = clusters.list_for_owner(wrapped, "agent-1", "agent_case")
    assert [(c.id, c.members) for c in listed] == [("cl_1", ["a", "b"])]
    assert clusters._members_for(wrapped, ["cl_1"]) == {"cl_1": ["a", "b"]}
    assert {"execute", "executescript", "commit"} <= set(wrapped.calls)
    assert set(wrapped.calls) <= {"execute", "executescript", "commit", "rollback"}


def test_episode_deletion_removes_episode_memberships(conn):
    eid = db.upsert_episode(conn, title="t", content="c", subject="s", session_id="x",
                            session_date="d", created_at="c", content_hash="h")
    upsert(conn, cluster(members=[str(eid)]), member_type="episode")
    upsert(conn, cluster("cl_2", members=[str(eid)]), member_type="case")
    with db.tx(conn):
        db.delete_episode(conn, eid)
    assert [tuple(r) for r in conn.execute("SELECT cluster_id, member_type FROM cluster_member")] == [
        ("cl_2", "case")]
    assert conn.execute("SELECT count FROM cluster WHERE cluster_id = 'cl_1'").fetchone()[0] == 3


@pytest.mark.parametrize("call, named", [
    (lambda c: upsert(c, cluster(), owner_id={}), "'owner_id': type 'dict'"),
    (lambda c: upsert(c, cluster(), member_type=[]), "'member_type': type 'list'"),
    (lambda c: upsert(c, cluster(members=["a", {}])), "'algo_cluster.members\\[1\\]': type 'dict'"),
    (lambda c: clusters.list_for_owner(c, "agent-1", {}), "'kind': type 'dict'"),
    (lambda c: clusters.list_for_owner(c, "agent-1", "k", app_id=[]), "'app_id': type 'list'"),
    (lambda c: clusters._members_for(c, ["cl_1", {}]), "'cluster_ids\\[1\\]': type 'dict'"),
])
def test_a_value_that_cannot_be_bound_is_named_as_the_caller_passed_it(conn, call, named):
    clusters.ensure_schema(conn)
    with pytest.raises(sqlite3.ProgrammingError, match=f"^Error binding parameter {named} is not supported$"):
        call(conn)


def test_a_count_beyond_64_bits_is_named_as_the_records_field(conn):
    with pytest.raises(OverflowError, match="^algo_cluster.count 18446744073709551616 does not fit"):
        upsert(conn, cluster(count=2 ** 64))


# --- a save that fails part way ---------------------------------------------------------------

def refuse_member(conn, member, raise_="ABORT"):
    """A member insert that fails, as a full disk would make it: ABORT fails the statement,
    ROLLBACK also makes SQLite roll back the whole transaction."""
    clusters.ensure_schema(conn)
    conn.execute(f"CREATE TRIGGER member_fails BEFORE INSERT ON cluster_member WHEN NEW.member_id = '{member}'"
                 f" BEGIN SELECT RAISE({raise_}, 'disk full'); END")
    conn.commit()


def stored(conn):
    row = conn.execute("SELECT count, preview_json FROM cluster").fetchall()
    members = [m for (m,) in conn.execute("SELECT member_id FROM cluster_member ORDER BY rowid")]
    return [tuple(r) for r in row], members


def open_memory(path, host):
    """A memory database on this library's connection (or a host's wrapper of it, which the
    store reaches only through the wrapper's methods), or on the host's own sqlite3 one, in one
    of its transaction modes."""
    conn = db.connect(path)
    if host == "ours":
        return conn
    if host == "proxy of ours":
        return Proxy(conn)
    conn.close()
    modes = {"sqlite3": dict(isolation_level=""), "sqlite3 autocommit": dict(isolation_level=None),
             "sqlite3 autocommit=True": dict(autocommit=True), "sqlite3 autocommit=False": dict(autocommit=False)}
    return sqlite3.connect(path, **modes[host])


def test_saves_from_two_threads_on_one_connection_never_undo_each_other(conn):
    """One thread's saves of a cluster fail part way while another thread's saves of it succeed:
    after each of its saves, that thread reads back what it saved."""
    refuse_member(conn, "bad")
    done, failures = threading.Event(), []

    def failing():
        n = 0
        while not done.is_set():
            n += 1
            try:
                upsert(conn, cluster(count=-n, preview=["failed"], members=[f"f{n}", "bad"]))
            except sqlite3.IntegrityError as e:
                failures.append(str(e))
    thread = threading.Thread(target=failing)
    thread.start()
    undone = []
    try:
        for n in range(1, 201):
            upsert(conn, cluster(count=n, preview=["saved"], members=[f"s{n}"]))
            time.sleep(0.0002)  # lets a failing save end meanwhile
            if stored(conn) != ([(n, '["saved"]')], [f"s{i}" for i in range(1, n + 1)]):
                undone.append(n)
    finally:
        done.set()
        thread.join()
    assert failures and set(failures) == {"disk full"}
    assert undone == []
    assert not conn.in_transaction


class SaveInBetween:
    """A host's wrapper of its connection that, asked to run a save's first member insert, first
    runs a second writer's save of the same cluster, which succeeds and commits."""

    def __init__(self, inner):
        self.inner, self.ran = inner, False

    def execute(self, sql, parameters=()):
        if sql.startswith("INSERT INTO cluster_member") and not self.ran:
            self.ran = True
            upsert(self.inner, cluster(count=7, preview=["in between"], members=["m7"]))
        return self.inner.execute(sql, parameters)

    def __getattr__(self, name):
        return getattr(self.inner, name)


@pytest.mark.parametrize("host", ["proxy of ours", "sqlite3"])
def test_a_save_that_came_in_between_stays_when_the_outer_one_fails(tmp_path, host):
    path = str(tmp_path / "mem.db")
    inner = open_memory(path, host)
    refuse_member(inner, "bad")
    upsert(inner, cluster(count=1, preview=["first"], members=["m1"]))
    shared = SaveInBetween(inner)
    with pytest.raises(sqlite3.IntegrityError, match="disk full"):
        upsert(shared, cluster(count=2, preview=["failing"], members=["m2", "bad"]))
    assert shared.ran and not inner.in_transaction
    assert stored(inner) == ([(7, '["in between"]')], ["m1", "m7"])
    assert committed(path, "SELECT count FROM cluster") == [(7,)]


class UndoFails:
    """A host's wrapper of its connection on which rolling back to a savepoint fails, as a full
    disk or an I/O error can make it fail; with `rollback_fails`, rolling back the whole
    transaction fails too."""

    def __init__(self, inner, rollback_fails=False):
        self.inner, self.rollback_fails = inner, rollback_fails

    def execute(self, sql, parameters=()):
        if sql.startswith("ROLLBACK TO") or self.rollback_fails and sql == "ROLLBACK":
            raise sqlite3.OperationalError("still full")
        return self.inner.execute(sql, parameters)

    def rollback(self):
        if self.rollback_fails:
            raise sqlite3.OperationalError("still full")
        return self.inner.rollback()

    def __getattr__(self, name):
        return getattr(self.inner, name)


HOSTS = ["proxy of ours", "sqlite3", "sqlite3 autocommit", "sqlite3 autocommit=True", "sqlite3 autocommit=False"]


@pytest.mark.parametrize("host", HOSTS)
def test_a_save_whose_undo_fails_leaves_no_half_save_for_the_next_commit(tmp_path, host):
    """Inside the host's own transaction, the save's rows cannot be taken back alone: the whole
    transaction goes, whatever the connection's mode, and the error is the save's."""
    path = str(tmp_path / "mem.db")
    conn = open_memory(path, host)
    refuse_member(conn, "bad")
    upsert(conn, cluster(count=1, preview=["first"], members=["m1"]))
    if not conn.in_transaction:
        conn.execute("BEGIN")
    conn.execute("UPDATE cluster SET preview_json = '[\"the host wrote\"]'")
    with pytest.raises(sqlite3.IntegrityError, match="disk full"):
        upsert(UndoFails(conn), cluster(count=2, preview=["failing"], members=["m2", "bad"]))
    assert conn.in_transaction == (host == "sqlite3 autocommit=False")  # that driver begins anew at once
    assert stored(conn) == ([(1, '["first"]')], ["m1"])
    conn.execute("CREATE TABLE later (x)")
    if conn.in_transaction:
        conn.execute("COMMIT")  # the host's next commit
    assert committed(path, "SELECT count, preview_json FROM cluster") == [(1, '["first"]')]
    assert committed(path, "SELECT member_id FROM cluster_member") == [("m1",)]


@pytest.mark.parametrize("host", HOSTS)
def test_an_undo_that_cannot_roll_back_raises_its_error_from_the_saves(tmp_path, host):
    path = str(tmp_path / "mem.db")
    conn = open_memory(path, host)
    refuse_member(conn, "bad")
    with pytest.raises(sqlite3.OperationalError, match="still full") as raised:
        upsert(UndoFails(conn, rollback_fails=True), cluster(members=["m2", "bad"]))
    assert isinstance(raised.value.__context__, sqlite3.IntegrityError)
    assert str(raised.value.__context__) == "disk full"


@pytest.mark.parametrize("host", ["ours", "sqlite3", "sqlite3 autocommit"])
def test_a_transaction_that_sqlite_rolled_back_is_not_reopened(tmp_path, host):
    """A trigger's RAISE(ROLLBACK) ends the caller's whole transaction with the save: nothing of
    that transaction is written again after it, so a caller that goes on after the error commits
    nothing of it. On a connection without transactions, `tx` holds its block in one."""
    path = str(tmp_path / "mem.db")
    conn = open_memory(path, host)
    refuse_member(conn, "bad", raise_="ROLLBACK")
    upsert(conn, cluster(count=1, preview=["first"], members=["m1"]))
    with db.tx(conn):
        conn.execute("UPDATE cluster SET preview_json = '[\"the caller wrote\"]'")
        with pytest.raises(sqlite3.IntegrityError, match="disk full"):
            upsert(conn, cluster(count=2, preview=["failing"], members=["m2", "bad"]))
        assert not conn.in_transaction
    assert stored(conn) == ([(1, '["first"]')], ["m1"])
    assert committed(path, "SELECT count, preview_json FROM cluster") == [(1, '["first"]')]
