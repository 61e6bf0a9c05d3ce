"""Stand-in for the algorithm library's prompt validator (korvel_algo.prompts.validator)."""

from __future__ import annotations

import math
import string


class PromptValidationError(ValueError):
    """A template that is too long or lacks a placeholder."""


def _is_cjk(ch: str) -> bool:
    code = ord(ch)
    return (0x2E80 <= code <= 0x9FFF or 0xAC00 <= code <= 0xD7AF or 0xF900 <= code <= 0xFAFF
            or 0xFF00 <= code <= 0xFFEF or 0x20000 <= code <= 0x2FA1F)


def estimate_tokens(text: str) -> int:
    """A tokenizer-free estimate: one token per CJK character, one per four other characters.

    Byte-pair tokenizers of current chat models give roughly four characters of English per token
    and about one token per Chinese character; rounding up keeps the estimate on the safe side.
    """
    cjk = sum(1 for ch in text if _is_cjk(ch))
    return cjk + math.ceil((len(text) - cjk) / 4)


def check_length(text: str, max_tokens: int = 12000) -> int:
    """Raises PromptValidationError when the estimate exceeds `max_tokens`; returns the estimate."""
    tokens = estimate_tokens(text)
    if tokens > max_tokens:
        raise PromptValidationError(f"prompt of about {tokens} tokens exceeds the budget of {max_tokens} tokens")
    return tokens


def _roots(text: str) -> set[str]:
    roots = set()
    for _, field, _, _ in string.Formatter().parse(text):
        if field:
            roots.add(field.split(".", 1)[0].split("[", 1)[0])
    return roots


def check_placeholders(text: str, required=frozenset()) -> set[str]:
    """Raises PromptValidationError when a required placeholder is missing; returns those found."""
    found = _roots(text)
    missing = set(required) - found
    if missing:
        raise PromptValidationError(f"prompt lacks placeholder(s) {sorted(missing)}")
    return found
