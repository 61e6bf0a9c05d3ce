"""Stand-in for korvel_algo.types.chat: the conversation message that memory cells hold."""

from __future__ import annotations

from korvel_algo._records import Record


class ChatMessage(Record):
    """One conversation message; `timestamp` in milliseconds since the epoch."""

    id: str
    role: str
    content: str = ""
    sender_id: str | None = None
    sender_name: str | None = None
    timestamp: int = 0
