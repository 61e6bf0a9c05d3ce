"""Stand-in helper of korvel_algo.agent_memory: an agent trace rendered for a prompt."""

from __future__ import annotations


def render(items) -> str:
    """One line per item, "[i] role(sender): text", and one "-> call name(arguments)" line per tool call."""
    lines = []
    for i, item in enumerate(items):
        who = getattr(item, "sender_id", None) or getattr(item, "role", None) or "user"
        text = " ".join(str(getattr(item, "content", "") or "").split())
        lines.append(f"[{i}] {getattr(item, 'role', '')}({who}): {text}".rstrip())
        for call in getattr(item, "tool_calls", None) or []:
            lines.append(f"    -> call {call.get('name', '')}({call.get('arguments', '')})")
    return "\n".join(lines)


def tool_call_rounds(items) -> int:
    """The assistant messages that call at least one tool."""
    return sum(1 for item in items if getattr(item, "role", None) == "assistant" and getattr(item, "tool_calls", None))
