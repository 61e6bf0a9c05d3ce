"""Stand-in for korvel_algo.boundary.chat: the chat boundary detector and the prompts it reads from this module each time it runs.

The language switch rebinds the prompt attributes; the template modules keep the originals.
"""

from __future__ import annotations

from korvel_algo._records import Record
from korvel_algo._replies import json_object
from korvel_algo.boundary.prompts.en.chat import BATCH_BOUNDARY_DETECT_PROMPT_EN, STEP_BOUNDARY_DETECT_PROMPT_EN
from korvel_algo.llm.types import VantelChatMessage
from korvel_algo.types import MemCell

__all__ = ["BATCH_BOUNDARY_DETECT_PROMPT_EN", "STEP_BOUNDARY_DETECT_PROMPT_EN", "BoundaryResult", "detect_boundaries"]

# A rough token count for the hard limit: four characters a token, at least one per message.
_CHARS_PER_TOKEN = 4


class BoundaryResult(Record):
    """Closed cells and the messages after the last boundary; together they cover the input once, in order."""

    cells: list = []
    tail: list = []


def _tokens(message) -> int:
    return len(str(getattr(message, "content", "") or "")) // _CHARS_PER_TOKEN + 1


def _windows(messages: list, token_limit: int, msg_limit: int) -> list[list]:
    """Consecutive runs within both hard limits; the end of a run is a forced boundary.

    A single message above the token limit forms a run of its own.
    """
    windows, current, tokens = [], [], 0
    for message in messages:
        cost = _tokens(message)
        if current and (len(current) >= msg_limit or tokens + cost > token_limit):
            windows.append(current)
            current, tokens = [], 0
        current.append(message)
        tokens += cost
    if current:
        windows.append(current)
    return windows


def _render(messages: list) -> str:
    lines = []
    for i, message in enumerate(messages):
        who = getattr(message, "sender_name", None) or getattr(message, "role", None) or "user"
        lines.append(f"[{i}] {who}: {getattr(message, 'content', '')}")
    return "\n".join(lines)


def _cuts(reply: str, count: int) -> list[int]:
    boundaries = json_object(reply).get("boundaries")
    if not isinstance(boundaries, list):
        raise ValueError(f"boundary reply needs a list 'boundaries', got {boundaries!r}")
    cuts = set()
    for b in boundaries:
        if isinstance(b, bool) or not isinstance(b, int):
            raise ValueError(f"boundary must be a message number, got {b!r}")
        if 0 < b < count:
            cuts.add(b)
    return sorted(cuts)


async def detect_boundaries(messages, *, llm, is_final=False, hard_token_limit=65536, hard_msg_limit=500):
    """Cuts the messages into cells where the model sees a new topic, and where a hard limit forces one.

    The model is asked once per run of at most `hard_msg_limit` messages and `hard_token_limit`
    estimated tokens. Unless `is_final`, the last stretch is still open and comes back as `tail`.
    A reply without a JSON object of boundaries raises ValueError.
    """
    if hard_token_limit < 1 or hard_msg_limit < 1:
        raise ValueError(f"hard limits must be at least 1, got {hard_token_limit} tokens and {hard_msg_limit} messages")
    messages = list(messages)
    segments = []
    for window in _windows(messages, hard_token_limit, hard_msg_limit):
        prompt = BATCH_BOUNDARY_DETECT_PROMPT_EN.format(messages=_render(window))
        reply = await llm.chat([VantelChatMessage(role="user", content=prompt)], temperature=0.0)
        bounds = [0, *_cuts(reply.content or "", len(window)), len(window)]
        segments.extend(window[a:b] for a, b in zip(bounds, bounds[1:]))
    closed, tail = (segments, []) if is_final or not segments else (segments[:-1], segments[-1])
    cells = [MemCell(items=list(s), timestamp=getattr(s[0], "timestamp", 0)) for s in closed]
    return BoundaryResult(cells=cells, tail=list(tail))
