"""Stand-in for the message mapping korvel_core.agent.mapping: OpenAI-style chat messages with tool calls to conversation items, and the sender lookups."""

from __future__ import annotations

import time

from korvel_algo._records import Record
from korvel_algo.types import ConversationItem

__all__ = ["MappedMessage", "collect_agent_ids", "has_user_message", "map_messages", "unique_sender_ids"]

_KEPT_ROLES = ("user", "assistant", "tool")


class MappedMessage(Record):
    """One kept message: its conversation item and the id stored in the memory cell's message list."""

    item: ConversationItem
    message_id: str


def map_messages(messages, *, agent_id, base_ts_ms=None) -> list[MappedMessage]:
    """The user, assistant and tool messages of a trace as conversation items, in trace order.

    System messages, messages of other roles and messages with neither text nor tool calls are
    dropped. An assistant message speaks for its "name" when it has one, else for `agent_id`; a
    user message for its "name" or "user"; a tool message for "tool:" and the name of the tool
    whose call it answers. A message keeps its "id" and its "timestamp" (milliseconds) when it has
    them; otherwise its id is "m" and its position in the trace, and its time `base_ts_ms` (or
    now) plus its position, so that the items keep their order.
    """
    base = int(time.time() * 1000) if base_ts_ms is None else int(base_ts_ms)
    tool_names: dict[str, str] = {}
    out = []
    for position, message in enumerate(messages):
        if not isinstance(message, dict):
            raise TypeError(f"trace message {position} must be a dict, got {type(message).__name__}")
        role = message.get("role")
        if role not in _KEPT_ROLES:
            continue
        calls = [_tool_call(call, position) for call in message.get("tool_calls") or []]
        for call in calls:
            tool_names[call["id"]] = call["name"]
        text = _text(message.get("content"), position)
        if not text and not calls:
            continue
        if role == "assistant":
            sender = message.get("name") or agent_id
        elif role == "user":
            sender = message.get("name") or "user"
        else:
            sender = "tool:" + (tool_names.get(message.get("tool_call_id") or "") or message.get("name") or "unknown")
        stamp = message.get("timestamp")
        item = ConversationItem(
            id=str(message.get("id") or f"m{position}"), role=role, content=text, sender_id=sender, sender_name=sender,
            timestamp=int(stamp) if stamp is not None else base + position, tool_calls=calls,
            tool_call_id=message.get("tool_call_id"))
        out.append(MappedMessage(item=item, message_id=item.id))
    return out


def has_user_message(items) -> bool:
    return any(getattr(item, "role", None) == "user" for item in items)


def unique_sender_ids(cell) -> list[str]:
    """The senders of the cell's items, each once, in order of first appearance."""
    return list(dict.fromkeys(item.sender_id for item in cell.items if item.sender_id))


def collect_agent_ids(cell) -> list[str]:
    """The agents that speak in the cell (senders of assistant items), each once, in order."""
    return list(dict.fromkeys(item.sender_id for item in cell.items if item.role == "assistant" and item.sender_id))


def _text(content, position: int) -> str:
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(str(part.get("text") or "") for part in content
                         if isinstance(part, dict) and part.get("type") == "text")
    raise TypeError(f"trace message {position}: content must be text or a list of parts, got {type(content).__name__}")


def _tool_call(call, position: int) -> dict:
    function = call.get("function") if isinstance(call, dict) else None
    if not isinstance(function, dict) or not function.get("name"):
        raise ValueError(f"trace message {position}: a tool call needs a function with a name, got {call!r}")
    return {"id": str(call.get("id") or ""), "name": str(function["name"]), "arguments": str(function.get("arguments") or "")}
