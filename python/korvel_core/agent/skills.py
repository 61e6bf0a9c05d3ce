"""Stand-in for the skill layer korvel_core.agent.skills: one skill per mature case cluster, drawn from its cases."""

from __future__ import annotations

import datetime as _dt
import json
import uuid

import numpy as np

from korvel_core.agent import store as agent_store
from korvel_core.store import sqlite as db

__all__ = ["MATURITY_MIN_CASES", "SCHEMA", "ensure_schema", "get_skills", "run_skill_extraction"]

# A cluster yields a skill once it holds this many cases.
MATURITY_MIN_CASES = 2

SCHEMA = """
CREATE TABLE IF NOT EXISTS agent_skill (
    id              INTEGER PRIMARY KEY,
    skill_id        TEXT NOT NULL UNIQUE,
    app_id          TEXT NOT NULL DEFAULT 'default',
    project_id      TEXT NOT NULL DEFAULT 'default',
    agent_id        TEXT NOT NULL,
    cluster_id      TEXT NOT NULL,
    name            TEXT NOT NULL,
    description     TEXT NOT NULL,
    insight         TEXT NOT NULL,
    case_ids_json   TEXT NOT NULL,
    embedding_id    INTEGER,
    updated_at      TEXT NOT NULL,
    UNIQUE (app_id, project_id, agent_id, cluster_id)
);
"""


def ensure_schema(conn) -> None:
    agent_store.create_tables(conn, ("agent_skill",), SCHEMA)


def run_skill_extraction(conn, faiss, *, llm, agent_id, cluster_id, target, case_vector, app_id="default",
                         project_id="default", skip_maturity=None) -> dict:
    """Adds or updates the skill of the case's cluster from the case `target`.

    A cluster with fewer than MATURITY_MIN_CASES members yields nothing (pre_reason
    "cluster_immature") unless `skip_maturity`; a case without an approach is dropped. This
    stand-in writes the skill from the case's own fields and makes no model call with `llm`; it
    never reaps. Returns the summary: "added", "updated", "reaped", "skill_ids", "pre_reason",
    "dropped".
    """
    summary = {"added": 0, "updated": 0, "reaped": 0, "skill_ids": [], "pre_reason": None, "dropped": []}
    ensure_schema(conn)
    if not skip_maturity:
        members = conn.execute("SELECT count(*) FROM cluster_member WHERE cluster_id = ?", (cluster_id,)).fetchone()[0]
        if members < MATURITY_MIN_CASES:
            summary["pre_reason"] = "cluster_immature"
            return summary
    if not str(target.approach or "").strip():
        summary["dropped"] = [target.id]
        return summary

    now = _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with agent_store.WRITE_LOCK:
        with db.tx(conn):
            row = conn.execute(
                "SELECT id, skill_id, case_ids_json FROM agent_skill WHERE app_id = ? AND project_id = ?"
                " AND agent_id = ? AND cluster_id = ?", (app_id, project_id, agent_id, cluster_id)).fetchone()
            if row is None:
                skill_id = "skill_" + uuid.uuid4().hex[:12]
                cur = conn.execute(
                    "INSERT INTO agent_skill (skill_id, app_id, project_id, agent_id, cluster_id, name, description,"
                    " insight, case_ids_json, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (skill_id, app_id, project_id, agent_id, cluster_id, target.task_intent, target.approach,
                     target.key_insight, json.dumps([target.id]), now))
                row_id = cur.lastrowid
                summary["added"] = 1
            else:
                row_id, skill_id = row[0], row[1]
                case_ids = json.loads(row[2]) + [target.id]
                conn.execute(
                    "UPDATE agent_skill SET description = ?, insight = ?, case_ids_json = ?, updated_at = ? WHERE id = ?",
                    (target.approach, target.key_insight or "", json.dumps(case_ids), now, row_id))
                summary["updated"] = 1
            vector = np.asarray(case_vector, dtype=np.float32).ravel()
            if vector.size:
                embedding_id = db.EMBED_PREFIX_AGENT_SKILL + row_id
                conn.execute("UPDATE agent_skill SET embedding_id = ? WHERE id = ?", (embedding_id, row_id))
                faiss.add_embedded([embedding_id], vector[None, :])
    summary["skill_ids"] = [skill_id]
    return summary


def get_skills(conn, agent_id, *, app_id="default", project_id="default") -> list:
    ensure_schema(conn)
    return conn.execute(
        "SELECT * FROM agent_skill WHERE app_id = ? AND project_id = ? AND agent_id = ? ORDER BY id",
        (app_id, project_id, agent_id)).fetchall()
