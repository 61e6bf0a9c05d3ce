"""Imports conversation archives whose messages form a tree of nodes (active branch only)."""

from typing import Any

# An imported session: {"session_id": str, "session_date": "YYYY-MM-DD",
# "turns": [{"role": str, "content": str}, ...]}.
def parse_tree_archive(raw: str | bytes | bytearray, default_id_stem: str = "chatgpt") -> list[dict[str, Any]]:
    """The archive's JSON text as a list of imported sessions, one per conversation with turns."""
