"""Imports chat transcripts written as Markdown or plain text, one session per chunk."""

from typing import Any

# An imported session: {"session_id": str, "session_date": "YYYY-MM-DD",
# "turns": [{"role": str, "content": str}, ...]}.
def parse_text_transcript(raw: str, default_id_stem: str = "chat") -> list[dict[str, Any]]:
    """The transcript as a list of imported sessions, one per chunk with speaker turns."""
