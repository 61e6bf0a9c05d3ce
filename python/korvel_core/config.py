"""Stand-in for the package settings module korvel_core.config: the options of iterative retrieval."""

from __future__ import annotations

from korvel_algo._records import Record

__all__ = ["RetrievalConfig"]


class RetrievalConfig(Record):
    """Options of `retrieve_iterative`, built by keyword; every field has a default."""

    decider_model: str = ""  # chat model of the decider; empty: rerank_model, else "gpt-4o-mini"
    rerank_model: str = ""
    owner: str = ""  # episode owner to restrict recall to; empty: every owner
    recall_pool: int = 50  # depth of each keyword and vector search
    max_rounds: int = 3  # decider rounds at most (below 1 counts as 1)
    seed_topk: int = 10  # hits per query in round 0
    subq_topk: int = 5  # hits per query in later rounds
    max_subqueries: int = 3  # follow-up queries kept per round
    per_subquery_guarantee: int = 1  # places guaranteed per query text: max_subqueries x this at most
    decider_full_text: bool = False  # show whole episode texts instead of 400-character previews
    decider_retries: int = 2  # decider attempts beyond the first
    decider_retry_backoff_s: float = 1.0  # pause after the first failed attempt, doubling after each
    decider_fallback_core: int | None = None  # shown hits taken as core when the decider fails; None: all
    no_new_core_patience: int = 1  # consecutive rounds that accept nothing before the loop stops
    final_top_obs: int = 10  # observations returned
    core_overflow: bool = False  # return every core hit, beyond final_top_obs if need be
    final_top_sessions: int | None = 3  # sessions returned; None: all
    debug: bool = False  # return the trace of the rounds
