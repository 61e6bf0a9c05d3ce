"""Stand-in for the algorithm library's rank package (korvel_algo.rank): the rank registry and the
rerank prompts that its operators look up each time they run."""

from __future__ import annotations

from typing import NamedTuple

from korvel_algo.rank.prompts.en.case import CASE_RERANK_PROMPT_EN
from korvel_algo.rank.prompts.en.episodic import EPISODIC_RERANK_PROMPT_EN
from korvel_algo.rank.prompts.en.skill import SKILL_RERANK_PROMPT_EN


class RankAlgoSpec(NamedTuple):
    """How one memory type is reranked; immutable, copied with `_replace`."""

    memory_type: str
    rerank_prompt: str
    top_k: int = 10


_ALGO_REGISTRY: dict[str, RankAlgoSpec] = {
    "case": RankAlgoSpec("case", CASE_RERANK_PROMPT_EN),
    "skill": RankAlgoSpec("skill", SKILL_RERANK_PROMPT_EN),
    "episodic": RankAlgoSpec("episodic", EPISODIC_RERANK_PROMPT_EN),
}

__all__ = ["CASE_RERANK_PROMPT_EN", "EPISODIC_RERANK_PROMPT_EN", "RankAlgoSpec", "SKILL_RERANK_PROMPT_EN",
           "_ALGO_REGISTRY"]
