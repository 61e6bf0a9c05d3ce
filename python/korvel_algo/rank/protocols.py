"""Stand-in for the algorithm library's rank protocols (korvel_algo.rank.protocols): the shapes of
a retrieve function and a rerank function."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Protocol, runtime_checkable

from korvel_algo.types import Candidate


@runtime_checkable
class RetrieveFn(Protocol):
    """Finds the candidates for a query, best first."""

    async def __call__(self, query: str, top_k: int) -> list[Candidate]: ...


@runtime_checkable
class RerankFn(Protocol):
    """Scores candidates against a query anew and returns them in the new order."""

    async def __call__(self, query: str, candidates: Sequence[Candidate]) -> list[Candidate]: ...
