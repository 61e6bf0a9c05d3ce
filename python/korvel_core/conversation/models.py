"""Stand-in for the package records module korvel_core.conversation.models: hits and results of iterative retrieval."""

from __future__ import annotations

from korvel_algo._records import Record

__all__ = ["Candidate", "RetrievalDebug", "RetrievalResult"]


class Candidate(Record):
    """A retrieval hit: an episode ("episode", its row id) or a session ("session", id 0)."""

    source: str
    id: int
    text: str = ""
    rrf: float = 0.0  # fused reciprocal-rank score under the query that found it
    vec: float = 0.0  # raw vector similarity
    bm25: float = 0.0  # raw keyword score, higher is better
    session_id: str = ""
    subject: str | None = None  # an episode's title, else its focus speaker
    speaker: str | None = None
    valid_at: str | None = None  # the session date


class RetrievalDebug(Record):
    """The trace of one retrieval: its query, counts and one step per decider round."""

    queries: list = []
    candidate_counts: dict = {}
    workflow_steps: list = []
    decider_rounds: int = 0
    decider_fallbacks: int = 0


class RetrievalResult(Record):
    """The answer of `retrieve_iterative`: top sessions, top observations, the chosen session."""

    sessions_top: list = []
    observations_top: list = []
    chosen_session_id: str | None = None
    debug: RetrievalDebug | None = None
