"""Iterative retrieval, a part of the memory tour (examples/memory_demo.py, which scripts/example
runs): a question answered over the stored episodes, with the chosen session, the observations and
the trace of the decider rounds. Run on its own, it first stores the bundled sessions in a memory
database in memory."""

from __future__ import annotations

from korvel_core.config import RetrievalConfig
from korvel_core.conversation.iterative import retrieve_iterative


def answer_question(conn, faiss, question: str) -> None:
    result = retrieve_iterative(conn, faiss, question, None, config=RetrievalConfig(debug=True))
    print(f"\niterative retrieval: {question}")
    print(f"chosen session: {result.chosen_session_id}")
    print("top sessions: " + ", ".join(s.session_id for s in result.sessions_top))
    print("observations (episode id, fused score, owner, title):")
    for hit in result.observations_top:
        print(f"  {hit.id:>3}  {hit.rrf:.4f}  {hit.speaker or '':<10} {hit.subject or ''}")
    trace = result.debug
    print(f"trace: {trace.decider_rounds} decider rounds, {trace.decider_fallbacks} fallbacks")
    for step in trace.workflow_steps:
        d = step["detail"]
        print(f"  {step['name']}: queries {d['sub_queries']}, {d['shown']} shown, {d['core_added']} accepted, "
              f"next {d['next_queries']}")


if __name__ == "__main__":
    from memory_demo import QUESTION, memory_of_the_sessions

    answer_question(*memory_of_the_sessions(), QUESTION)
