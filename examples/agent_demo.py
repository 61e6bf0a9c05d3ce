"""The agent part of the memory tour (examples/memory_demo.py, which scripts/example runs): a
bundled agent trace with tool calls becomes memory cells, agent cases, clusters and skills. Run on
its own, it ingests the trace into a memory database in memory."""

from __future__ import annotations

import json
from pathlib import Path

from korvel_core.agent import skills
from korvel_core.agent import store as agent_store
from korvel_core.agent.ingest import ingest_agent_trace
from korvel_core.store import VectorStore, clusters
from korvel_core.store import sqlite as db

TRACE = Path(__file__).parent / "data" / "agent_trace.json"
TRACE_START_MS = 1718006400000  # 2024-06-10T08:00:00Z


def ingest_agent_demo(conn, faiss) -> dict:
    """Ingests the bundled trace of a travel agent and prints what it left in the memory."""
    messages = json.loads(TRACE.read_text(encoding="utf-8"))
    result = ingest_agent_trace(conn, faiss, messages, agent_id="travel-agent", session_id="trip-2024-06",
                                base_ts_ms=TRACE_START_MS)
    # Messages with neither text nor tool calls are dropped too; this trace has none.
    print(f"\ningested {TRACE.name}: {len(messages)} messages, {result['messages']} of them kept "
          f"(system messages are not stored)")
    owners = [r[0] for r in conn.execute("SELECT DISTINCT owner_id FROM agent_case ORDER BY id")]
    for owner in owners:
        print(f"agent {owner}:")
        for case in agent_store.get_cases(conn, owner):
            print(f"  case {case['entry_id']}  quality {case['quality_score']:.1f}  {case['task_intent']}")
            print(f"       approach: {case['approach']}")
            if case["key_insight"]:
                print(f"       insight:  {case['key_insight']}")
        for cluster in clusters.list_for_owner(conn, owner, "agent_case"):
            print(f"  cluster {cluster.id}  {cluster.count} case(s): {' | '.join(cluster.preview)}")
        for skill in skills.get_skills(conn, owner):
            print(f"  skill {skill['skill_id']}  {skill['name']}")
    print("status record:")
    for key, value in result.items():
        if isinstance(value, list) and value and isinstance(value[0], dict):
            print(f"  {key}:")
            for entry in value:
                print(f"    {entry}")
        else:
            print(f"  {key:<16} {value}")
    return result


if __name__ == "__main__":
    ingest_agent_demo(db.connect(":memory:"), VectorStore())
