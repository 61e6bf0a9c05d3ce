"""Stand-in for korvel_algo.user_memory.episode: the episode extractor and the prompts it reads from this module each time it runs.

The language switch rebinds the prompt attributes; the template modules keep the originals.
"""

from __future__ import annotations

import importlib

from korvel_algo._records import Record
from korvel_algo._replies import json_object
from korvel_algo.llm import format_natural_language_time
from korvel_algo.llm.types import VantelChatMessage
from korvel_algo.user_memory.prompts.en.episode import EPISODE_GENERATION_PROMPT, USER_EPISODE_GENERATION_PROMPT

__all__ = ["EPISODE_GENERATION_PROMPT", "USER_EPISODE_GENERATION_PROMPT", "EpisodeExtractor", "EpisodeResult"]


class EpisodeResult(Record):
    """An episode: `episode` the narrative, `subject` its title."""

    episode: str = ""
    subject: str = ""


class EpisodeExtractor:
    """Writes one episode for a memory cell with the given chat client."""

    def __init__(self, llm) -> None:
        self.llm = llm

    async def aextract(self, cell, sender_id=None, custom_instructions=None) -> EpisodeResult:
        """The cell's episode; from the point of view of `sender_id` when one is given.

        `custom_instructions` replaces the default instructions of the English template module.
        A reply without a JSON object raises ValueError.
        """
        items = list(getattr(cell, "items", None) or [])
        if not items:
            return EpisodeResult()
        if custom_instructions is None:
            templates = importlib.import_module("korvel_algo.user_memory.prompts.en.episode")
            custom_instructions = templates.DEFAULT_CUSTOM_INSTRUCTIONS
        values = {
            "conversation": "\n".join(f"{_who(m)}: {getattr(m, 'content', '')}" for m in items),
            "conversation_start_time": format_natural_language_time(getattr(cell, "timestamp", 0) or 0),
            "custom_instructions": custom_instructions,
        }
        if sender_id is None:
            prompt = EPISODE_GENERATION_PROMPT.format(**values)
        else:
            name = next((m.sender_name for m in items if getattr(m, "sender_id", None) == sender_id
                         and getattr(m, "sender_name", None)), sender_id)
            prompt = USER_EPISODE_GENERATION_PROMPT.format(user_name=name, **values)
        reply = await self.llm.chat([VantelChatMessage(role="user", content=prompt)], temperature=0.2)
        data = json_object(reply.content or "")
        return EpisodeResult(episode=str(data.get("content") or ""), subject=str(data.get("title") or ""))


def _who(message) -> str:
    return getattr(message, "sender_name", None) or getattr(message, "role", None) or "user"
