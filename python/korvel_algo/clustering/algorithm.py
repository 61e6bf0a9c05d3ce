"""Stand-in for korvel_algo.clustering.algorithm: clustering by model, and the prompt that it reads from this module each time it runs.

The language switch rebinds the prompt attribute; the template modules keep the originals.
"""

from __future__ import annotations

import numpy as np

from korvel_algo._replies import json_object
from korvel_algo.clustering.prompts.en.cluster import CLUSTER_LLM_ASSIGN_PROMPT
from korvel_algo.llm.types import VantelChatMessage

__all__ = ["CLUSTER_LLM_ASSIGN_PROMPT", "cluster_by_llm"]

# Previews a cluster keeps, newest last.
_PREVIEW_LIMIT = 5


async def cluster_by_llm(new, existing, *, llm):
    """The cluster that the one-member cluster `new` joins, or None when it stands alone.

    The model is asked only when there are clusters to join. The returned cluster is a copy of the
    chosen one with `new`'s member added: centroid the normalised member-weighted mean, count and
    last time updated, `new`'s preview appended. A reply without a JSON object, or naming a
    cluster that is not offered, raises ValueError.
    """
    existing = list(existing)
    if not existing:
        return None
    listing = "\n".join(f"{c.id}: {' | '.join(str(p) for p in c.preview)}" for c in existing)
    prompt = CLUSTER_LLM_ASSIGN_PROMPT.format(item=" | ".join(str(p) for p in new.preview), clusters=listing)
    reply = await llm.chat([VantelChatMessage(role="user", content=prompt)], temperature=0.0)
    choice = str(json_object(reply.content or "").get("cluster_id") or "new").strip()
    if choice == "new":
        return None
    chosen = next((c for c in existing if c.id == choice), None)
    if chosen is None:
        raise ValueError(f"cluster reply names no offered cluster: {choice!r}")
    return _joined(chosen, new)


def _joined(cluster, new):
    old = np.asarray(cluster.centroid, dtype=np.float32).ravel()
    add = np.asarray(new.centroid, dtype=np.float32).ravel()
    centroid = add if old.shape != add.shape else (old * cluster.count + add * new.count) / (cluster.count + new.count)
    norm = float(np.linalg.norm(centroid))
    if norm > 0.0:
        centroid = centroid / norm
    members = list(cluster.members) + [m for m in new.members if m not in cluster.members]
    return cluster.model_copy(update={
        "centroid": centroid.astype(np.float32),
        "count": cluster.count + new.count,
        "last_ts": max(int(cluster.last_ts), int(new.last_ts)),
        "preview": (list(cluster.preview) + list(new.preview))[-_PREVIEW_LIMIT:],
        "members": members,
    })
