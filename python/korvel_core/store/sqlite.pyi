"""The memory database: turns, sessions, episodes with their full-text index, and profile items."""

import sqlite3
from collections.abc import Iterable, Iterator, Mapping, Sequence
from os import PathLike
from types import TracebackType
from typing import Any, TypeAlias

# Every store operation takes this package's connection or a plain sqlite3 one.
_Conn: TypeAlias = Connection | sqlite3.Connection
_Params: TypeAlias = Sequence[Any] | Mapping[str, Any]

SCHEMA: str
EMBED_PREFIX_EPISODE: int
EMBED_PREFIX_ATOMIC_FACT: int
EMBED_PREFIX_KNOWLEDGE_TOPIC: int
EMBED_PREFIX_AGENT_CASE: int
EMBED_PREFIX_AGENT_SKILL: int
EMBED_PREFIX_EPISODE_SUBJECT: int
READ_LOCK: RLock

class Row:
    """A result row, read by column name (in any case) or by position, like sqlite3.Row."""

    def __len__(self) -> int: ...
    def __getitem__(self, key: int | str | slice, /) -> Any: ...
    def __iter__(self) -> Iterator[Any]: ...
    def keys(self) -> list[str]: ...

class Cursor:
    """Runs statements on a Connection and fetches their rows, like a sqlite3 cursor: a query's
    rows are read from the database as they are fetched."""

    arraysize: int
    @property
    def description(self) -> tuple[tuple[str, None, None, None, None, None, None], ...] | None:
        """The column names of the last statement, each in a 7-tuple; None when it has none."""
    @property
    def lastrowid(self) -> int | None:
        """The connection's last inserted row id after the last execute(); None before one."""
    @property
    def rowcount(self) -> int:
        """The rows changed by the last data-changing statement (summed by executemany), or -1."""
    @property
    def connection(self) -> Connection:
        """The connection this cursor runs on."""
    def execute(self, sql: str, parameters: _Params = ()) -> Cursor:
        """Runs one statement with its parameters bound by position or name."""
    def executemany(self, sql: str, parameters: Iterable[_Params]) -> Cursor:
        """Runs one data-changing statement once per parameter set, each set as it is taken."""
    def executescript(self, sql_script: str) -> Cursor:
        """Runs several statements separated by semicolons."""
    def fetchone(self) -> Row | None:
        """The next row, or None after the last."""
    def fetchmany(self, size: int | None = None) -> list[Row]:
        """Up to `size` next rows (`arraysize` when None; every remaining row when size <= 0)."""
    def fetchall(self) -> list[Row]:
        """Every remaining row."""
    def close(self) -> None:
        """Lets go of the statement and its remaining rows; the cursor can no longer be used."""
    def __iter__(self) -> Cursor: ...
    def __next__(self) -> Row: ...

class Connection:
    """An open memory database, used like a sqlite3 connection and shareable by threads."""

    def cursor(self) -> Cursor:
        """A new cursor on this connection."""
    def execute(self, sql: str, parameters: _Params = ()) -> Cursor:
        """Runs one statement on a new cursor and returns it."""
    def executemany(self, sql: str, parameters: Iterable[_Params]) -> Cursor:
        """Runs one data-changing statement once per parameter set, each as it is taken, on a new cursor."""
    def executescript(self, sql_script: str) -> Cursor:
        """Runs several statements separated by semicolons."""
    def commit(self) -> None:
        """Commits the open transaction, if any."""
    def rollback(self) -> None:
        """Rolls back the open transaction, if any."""
    def close(self) -> None:
        """Closes the database; its cursors can no longer be used."""
    @property
    def in_transaction(self) -> bool:
        """True while a transaction is open."""
    @property
    def total_changes(self) -> int:
        """Rows changed since the connection was opened."""
    def __enter__(self) -> Connection: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None, /
    ) -> bool: ...

class RLock:
    """A re-entrant lock with the argument rules of threading.RLock."""

    def __init__(self) -> None: ...
    def acquire(self, blocking: bool = True, timeout: float = -1.0) -> bool:
        """Takes the lock, waiting up to `timeout` seconds (-1: without limit); False if not taken."""
    def release(self) -> None:
        """Gives the lock back once; RuntimeError when the caller does not hold it."""
    def __enter__(self) -> bool: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None, /
    ) -> bool: ...

class _Transaction:
    """The scope of `with tx(conn):`."""

    def __enter__(self) -> Any: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None, /
    ) -> bool: ...

def connect(db_path: str | bytes | PathLike[str] | PathLike[bytes]) -> Connection:
    """Opens the database at `db_path` with its schema, creating the file and its folders."""

def tx(conn: _Conn) -> _Transaction:
    """A with-block that commits on a normal exit and rolls back when an error leaves it."""

def insert_turn(conn: _Conn, session_id: str, session_date: str, turn_idx: int, role: str, content: str) -> int:
    """Stores one turn of a session, replacing the turn with the same index; returns its row id."""

def upsert_session(conn: _Conn, session_id: str, session_date: str, full_text: str) -> None:
    """Stores a session's date and full text, replacing an earlier version."""

def upsert_profile_item(
    conn: _Conn,
    *,
    subject: str,
    category: str,
    trait: str,
    description: str,
    basis: str,
    evidence: str,
    kind: str,
    updated_at: str,
) -> None:
    """Stores one profile item, replacing the subject's item with the same category and trait."""

def get_profile(conn: _Conn, subject: str) -> list[Row]:
    """The profile items of a subject."""

def upsert_episode(
    conn: _Conn,
    *,
    title: str,
    content: str,
    subject: str,
    session_id: str,
    session_date: str,
    created_at: str,
    content_hash: str,
    speaker: str | None = None,
    cell_idx: int = 0,
) -> int | None:
    """Stores an episode; its new id, or None when it was already stored or lacks a required value."""

def set_episode_embedding(conn: _Conn, episode_id: int, embedding_id: int) -> None:
    """Records the vector id under which an episode's text is indexed."""

def get_episodes(conn: _Conn, ids: Iterable[int]) -> list[Row]:
    """The episodes with the given ids."""

def recent_episodes(conn: _Conn, limit: int, owner: str = "") -> list[Row]:
    """The newest episodes, of one owner when `owner` is given."""

def episode_embedding_ids(conn: _Conn, owner: str) -> list[int]:
    """The vector ids of one owner's episodes."""

def fts_search_episodes(conn: _Conn, query: str, k: int, owner: str = "") -> list[tuple[int, float]]:
    """Up to `k` (episode id, BM25 score) pairs for free text, best first; none for a bad query."""

def delete_episode(conn: _Conn, episode_id: int) -> list[int] | None:
    """Deletes an episode with its atomic facts and memberships; the vector ids to remove, or None."""
