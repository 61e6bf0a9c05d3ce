"""Stand-in for korvel_algo.agent_memory.case: the agent case extractor and the prompt it reads from this module each time it runs."""

from __future__ import annotations

from korvel_algo._records import Record
from korvel_algo._replies import json_object
from korvel_algo.agent_memory.trajectory import render, tool_call_rounds
from korvel_algo.llm.types import VantelChatMessage
from korvel_algo.types import AgentCase

__all__ = ["AGENT_CASE_PROMPT", "AgentCaseExtractor", "CaseExtractionResult"]

AGENT_CASE_PROMPT = """\
Below is one task of an agent's trajectory: the user's request, the agent's messages and tool calls, and
the tools' results. Write it down as a case that helps the agent with similar tasks later: what the user
wanted, how the agent went about it, the one thing worth remembering, and how well it went, from 0 (failed)
to 1 (solved cleanly).

<agent_trajectory>
{trajectory}
</agent_trajectory>

Reply with exactly one JSON object and nothing else:
{{"task_intent": "<what the user wanted>", "approach": "<the steps and tools that worked>", "key_insight": "<what to remember>", "quality_score": 0.5}}
"""


class CaseExtractionResult(Record):
    """The cases found in a cell (at most one here), or none with the reason and its detail."""

    cases: list = []
    reason: str | None = None
    detail: dict = {}


class AgentCaseExtractor:
    """Writes the agent case of one memory cell with the given chat client.

    A cell with fewer than `min_tool_call_rounds` assistant messages that call tools yields no
    case (reason "too_few_tool_calls"). A reply without a JSON object, or with a score that is
    not a number from 0 to 1, raises ValueError.
    """

    def __init__(self, llm, min_tool_call_rounds: int = 3) -> None:
        self.llm = llm
        self.min_tool_call_rounds = min_tool_call_rounds

    async def aextract_with_reason(self, cell) -> CaseExtractionResult:
        items = list(getattr(cell, "items", None) or [])
        rounds = tool_call_rounds(items)
        if rounds < self.min_tool_call_rounds:
            return CaseExtractionResult(reason="too_few_tool_calls",
                                        detail={"tool_call_rounds": rounds, "min_tool_call_rounds": self.min_tool_call_rounds})
        prompt = AGENT_CASE_PROMPT.format(trajectory=render(items))
        reply = await self.llm.chat([VantelChatMessage(role="user", content=prompt)], temperature=0.2)
        data = json_object(reply.content or "")
        intent = str(data.get("task_intent") or "").strip()
        if not intent:
            return CaseExtractionResult(reason="no_task_intent", detail={"reply": data})
        score = data.get("quality_score")
        if isinstance(score, bool) or not isinstance(score, (int, float)) or not 0.0 <= score <= 1.0:
            raise ValueError(f"quality_score must be a number from 0 to 1, got {score!r}")
        case = AgentCase(timestamp=getattr(cell, "timestamp", 0) or 0, task_intent=intent,
                         approach=str(data.get("approach") or "").strip(),
                         key_insight=str(data.get("key_insight") or "").strip(), quality_score=float(score))
        return CaseExtractionResult(cases=[case], reason=None, detail={"tool_call_rounds": rounds})
