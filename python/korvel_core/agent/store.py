"""Stand-in for the agent store korvel_core.agent.store: memory-cell and case rows of agent traces, and the lock that serialises their writes."""

from __future__ import annotations

import datetime as _dt
import json
import threading
import uuid

from korvel_core.store import sqlite as db

__all__ = ["EMBED_PREFIX_AGENT_CASE", "SCHEMA", "WRITE_LOCK", "create_tables", "ensure_schema", "get_cases", "insert_case",
           "insert_memcell", "set_case_embedding"]

EMBED_PREFIX_AGENT_CASE = db.EMBED_PREFIX_AGENT_CASE

# Every writer of the agent memory takes it, then opens its transaction; it is never held
# across a model call.
WRITE_LOCK = threading.Lock()

SCHEMA = """
CREATE TABLE IF NOT EXISTS agent_memcell (
    id               INTEGER PRIMARY KEY,
    memcell_id       TEXT NOT NULL UNIQUE,
    app_id           TEXT NOT NULL DEFAULT 'default',
    project_id       TEXT NOT NULL DEFAULT 'default',
    session_id       TEXT NOT NULL,
    raw_type         TEXT NOT NULL,
    sender_ids_json  TEXT NOT NULL,
    message_ids_json TEXT NOT NULL,
    payload_json     TEXT NOT NULL,
    timestamp_ms     INTEGER NOT NULL,
    created_at       TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_agent_memcell_session ON agent_memcell(app_id, project_id, session_id);
CREATE TABLE IF NOT EXISTS agent_case (
    id            INTEGER PRIMARY KEY,
    entry_id      TEXT NOT NULL UNIQUE,
    app_id        TEXT NOT NULL DEFAULT 'default',
    project_id    TEXT NOT NULL DEFAULT 'default',
    owner_id      TEXT NOT NULL,
    session_id    TEXT NOT NULL,
    parent_id     TEXT NOT NULL,
    timestamp_ms  INTEGER NOT NULL,
    quality_score REAL NOT NULL,
    task_intent   TEXT NOT NULL,
    approach      TEXT NOT NULL,
    key_insight   TEXT,
    embedding_id  INTEGER,
    created_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_agent_case_owner ON agent_case(app_id, project_id, owner_id);
"""


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _has_tables(conn, names) -> bool:
    marks = ", ".join("?" * len(names))
    found = conn.execute(f"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ({marks})", names)
    return found.fetchone()[0] == len(names)


def create_tables(conn, names, script) -> None:
    """Runs `script` unless the tables `names` all exist. The script commits whatever is open on the
    connection, so it runs under WRITE_LOCK, where no writer of the agent memory is half-way."""
    if _has_tables(conn, names):
        return
    with WRITE_LOCK:
        if not _has_tables(conn, names):
            conn.executescript(script)


def ensure_schema(conn) -> None:
    """Creates the memory-cell and case tables unless both exist."""
    create_tables(conn, ("agent_memcell", "agent_case"), SCHEMA)


def insert_memcell(conn, *, memcell_id, session_id, raw_type, sender_ids, message_ids, payload_json, timestamp_ms,
                   app_id="default", project_id="default") -> None:
    """Writes one memory-cell row; the caller commits."""
    conn.execute(
        "INSERT INTO agent_memcell (memcell_id, app_id, project_id, session_id, raw_type, sender_ids_json,"
        " message_ids_json, payload_json, timestamp_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (memcell_id, app_id, project_id, session_id, raw_type, json.dumps(list(sender_ids), ensure_ascii=False),
         json.dumps(list(message_ids), ensure_ascii=False), payload_json, int(timestamp_ms), _now()))


def insert_case(conn, *, owner_id, session_id, timestamp_ms, parent_id, quality_score, task_intent, approach,
                key_insight=None, app_id="default", project_id="default") -> tuple[int, str]:
    """Writes one case row; the caller commits. Returns (row id, entry id)."""
    entry_id = "case_" + uuid.uuid4().hex[:12]
    cur = conn.execute(
        "INSERT INTO agent_case (entry_id, app_id, project_id, owner_id, session_id, parent_id, timestamp_ms,"
        " quality_score, task_intent, approach, key_insight, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (entry_id, app_id, project_id, owner_id, session_id, parent_id, int(timestamp_ms), float(quality_score),
         task_intent, approach, key_insight, _now()))
    return cur.lastrowid, entry_id


def set_case_embedding(conn, row_id, embedding_id) -> None:
    """Records the vector id of a case row; the caller commits."""
    conn.execute("UPDATE agent_case SET embedding_id = ? WHERE id = ?", (embedding_id, row_id))


def get_cases(conn, owner_id, *, app_id="default", project_id="default") -> list:
    """The agent's case rows, oldest first."""
    return conn.execute(
        "SELECT * FROM agent_case WHERE app_id = ? AND project_id = ? AND owner_id = ? ORDER BY id",
        (app_id, project_id, owner_id)).fetchall()
