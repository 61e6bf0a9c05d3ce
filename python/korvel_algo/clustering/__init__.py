"""Stand-in for korvel_algo.clustering: the Cluster record that the cluster store persists, and clustering by model."""

from __future__ import annotations

from typing import Any

from korvel_algo._records import Record
from korvel_algo.clustering.algorithm import cluster_by_llm

__all__ = ["Cluster", "cluster_by_llm"]


class Cluster(Record):
    id: str
    centroid: Any = None
    count: int = 0
    last_ts: int = 0
    preview: list = []
    members: list = []
