"""Stand-in for korvel_algo.agent_memory.boundary: the agent boundary detector and the prompt it reads from this module each time it runs."""

from __future__ import annotations

from korvel_algo._replies import json_object
from korvel_algo.agent_memory.trajectory import render
from korvel_algo.boundary import BoundaryResult
from korvel_algo.llm.types import VantelChatMessage
from korvel_algo.types import MemCell

__all__ = ["AGENT_BOUNDARY_PROMPT", "AgentBoundaryDetector"]

AGENT_BOUNDARY_PROMPT = """\
Below is an agent's trajectory: user requests, the agent's messages and tool calls, and the tools' results.
Find where the agent starts working on a different task than before. A user message that follows the
agent's answer to an earlier request usually starts a new task; follow-up questions on the same task do not.

<trajectory>
{trajectory}
</trajectory>

List the numbers of the messages that begin a new task (never 0).

Reply with exactly one JSON object and nothing else:
{{"boundaries": [], "reason": "<one sentence>"}}
"""


class AgentBoundaryDetector:
    """Cuts an agent's trace into tasks with the given chat client.

    A user message that follows an assistant message with no tool call (an answer) always starts
    a new task; the model may name further boundaries. Unless `is_final`, the last task is still
    open and comes back as `tail`.
    """

    def __init__(self, llm) -> None:
        self.llm = llm

    async def adetect(self, items, *, is_final=False) -> BoundaryResult:
        items = list(items)
        if not items:
            return BoundaryResult(cells=[], tail=[])
        prompt = AGENT_BOUNDARY_PROMPT.format(trajectory=render(items))
        reply = await self.llm.chat([VantelChatMessage(role="user", content=prompt)], temperature=0.0)
        cuts = set(_model_cuts(reply.content or "", len(items))) | set(_answered_requests(items))
        bounds = [0, *sorted(cuts), len(items)]
        segments = [items[a:b] for a, b in zip(bounds, bounds[1:])]
        closed, tail = (segments, []) if is_final else (segments[:-1], segments[-1])
        cells = [MemCell(items=list(s), timestamp=getattr(s[0], "timestamp", 0)) for s in closed]
        return BoundaryResult(cells=cells, tail=list(tail))


def _model_cuts(reply: str, count: int) -> list[int]:
    boundaries = json_object(reply).get("boundaries")
    if not isinstance(boundaries, list):
        raise ValueError(f"boundary reply needs a list 'boundaries', got {boundaries!r}")
    for b in boundaries:
        if isinstance(b, bool) or not isinstance(b, int):
            raise ValueError(f"boundary must be a message number, got {b!r}")
    return [b for b in boundaries if 0 < b < count]


def _answered_requests(items) -> list[int]:
    cuts = []
    for i in range(1, len(items)):
        before, item = items[i - 1], items[i]
        if (getattr(item, "role", None) == "user" and getattr(before, "role", None) == "assistant"
                and not getattr(before, "tool_calls", None)):
            cuts.append(i)
    return cuts
