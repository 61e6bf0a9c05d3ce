"""Stand-in helper of the algorithm library: reading the one JSON object of a model reply."""

from __future__ import annotations

import json


def json_object(text: str) -> dict:
    """The first JSON object in `text` (code fences and surrounding prose allowed).

    Raises ValueError (json.JSONDecodeError is one) when the reply holds no JSON object.
    """
    text = text or ""
    start = text.find("{")
    if start < 0:
        raise ValueError(f"reply holds no JSON object: {text[:80]!r}")
    data, _ = json.JSONDecoder().raw_decode(text[start:])
    if not isinstance(data, dict):
        raise ValueError(f"reply holds no JSON object: {text[:80]!r}")
    return data
