"""Stand-in for the algorithm library's record types (korvel_algo.types): MemCell, ChatMessage and
Candidate."""

from __future__ import annotations

from korvel_algo._records import Record
from korvel_algo.types.agent import AgentCase, ConversationItem
from korvel_algo.types.candidate import Candidate
from korvel_algo.types.chat import ChatMessage
from korvel_algo.types.raw_file import RawFile

__all__ = ["AgentCase", "Candidate", "ChatMessage", "ConversationItem", "MemCell", "RawFile"]


class MemCell(Record):
    """A run of consecutive conversation items; `timestamp` in milliseconds since the epoch."""

    items: list = []
    timestamp: int = 0
