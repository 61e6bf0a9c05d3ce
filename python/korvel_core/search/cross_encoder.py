"""Stand-in for the package's neural cross-encoder: a deterministic lexical scorer (BM25 of the
query's words over the given documents) with the same call and result shape."""

from __future__ import annotations

import math
import re
from collections import Counter

_WORD = re.compile(r"\w+")
_K1 = 1.2
_B = 0.75


def _words(text):
    return _WORD.findall(str(text).lower())


def rerank_ce(query, documents, instruction=None):
    """Scores every document against the query; returns (index, score) pairs, best first.

    Scores are BM25 with the documents themselves as the collection, so a word that all of them
    share weighs little; equal scores keep the documents' order. `instruction`, when given, is
    read as a line before the query, as a cross-encoder would read it.
    """
    text = f"{instruction}\n{query}" if instruction else query
    docs = [Counter(_words(d)) for d in documents]
    if not docs:
        return []
    lengths = [sum(d.values()) for d in docs]
    avg = sum(lengths) / len(docs) or 1.0
    terms = set(_words(text))
    df = {t: sum(1 for d in docs if t in d) for t in terms}
    idf = {t: math.log(1.0 + (len(docs) - n + 0.5) / (n + 0.5)) for t, n in df.items() if n}
    scored = []
    for i, (d, length) in enumerate(zip(docs, lengths)):
        norm = _K1 * (1.0 - _B + _B * length / avg)
        score = sum((w * d[t] * (_K1 + 1.0) / (d[t] + norm) for t, w in idf.items() if t in d), 0.0)
        scored.append((i, score))
    scored.sort(key=lambda pair: -pair[1])
    return scored
