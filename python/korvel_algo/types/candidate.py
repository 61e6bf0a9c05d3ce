"""Stand-in for korvel_algo.types' Candidate: one scored hit of a recall or a rerank."""

from __future__ import annotations

from korvel_algo._records import Record


class Candidate(Record):
    """A recalled item: its `id` text, a `score` (higher is better), the `source` that found it
    and the item's other fields in `metadata`. Copied with `model_copy(update=...)`."""

    id: str
    score: float
    source: str = ""
    metadata: dict = {}
