"""Stand-in for the package model layer korvel_core.llm: a deterministic local embedder."""

from __future__ import annotations

import hashlib
import re

import numpy as np

_WORD = re.compile(r"\w+")


def _dim() -> int:
    from korvel_core.store.vector_store import EMBED_DIM

    return EMBED_DIM


def embed(texts):
    """Feature-hashes the lower-cased word tokens of each text into EMBED_DIM dimensions.

    Returns a 2-D float32 matrix with one L2-normalised row per text (no rows for no texts).
    """
    texts = list(texts)
    dim = _dim()
    out = np.zeros((len(texts), dim), dtype=np.float32)
    for row, text in enumerate(texts):
        for token in _WORD.findall(str(text).lower()):
            digest = hashlib.blake2b(token.encode("utf-8"), digest_size=8).digest()
            h = int.from_bytes(digest, "little")
            out[row, h % dim] += 1.0 if (h >> 63) & 1 else -1.0
        norm = float(np.linalg.norm(out[row]))
        if norm > 0.0:
            out[row] /= norm
    return out
