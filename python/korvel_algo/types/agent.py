"""Stand-in for the algorithm library's agent records (korvel_algo.types): ConversationItem and AgentCase."""

from __future__ import annotations

from korvel_algo._records import Record


class ConversationItem(Record):
    """One message of an agent's trace; `timestamp` in milliseconds since the epoch.

    `tool_calls` holds the calls an assistant message makes ({"id", "name", "arguments"});
    a tool message names the call it answers in `tool_call_id`.
    """

    id: str
    role: str
    content: str = ""
    sender_id: str | None = None
    sender_name: str | None = None
    timestamp: int = 0
    tool_calls: list = []
    tool_call_id: str | None = None


class AgentCase(Record):
    """What an agent did for one task: the intent, the approach, what it learned and how well it went (0 to 1)."""

    id: str = ""
    timestamp: int = 0
    task_intent: str = ""
    approach: str = ""
    key_insight: str = ""
    quality_score: float = 0.0
