"""Stand-in for the algorithm library's client-layer records (korvel_algo.llm.types)."""

from __future__ import annotations

from typing import Any

from korvel_algo._records import Record


class TextPart(Record):
    """A text content part."""

    type: str = "text"
    text: str = ""


class ImageURL(Record):
    url: str


class ImageUrlPart(Record):
    """A picture part; documents and sound clips travel the same way, as data URLs."""

    type: str = "image_url"
    image_url: ImageURL


class VantelChatMessage(Record):
    """One chat message: `content` is a text or a list of content-part records."""

    role: str
    content: Any = ""


class ChatResponse(Record):
    """A chat reply; `finish_reason` "stop" or None is a normal end."""

    content: str | None = None
    model: str = ""
    finish_reason: str | None = None
    parsed: Any = None


class LLMConfig(Record):
    """Settings of a native client; `timeout` is in seconds, `extra` is merged into each request body."""

    model: str
    api_key: str | None = None
    base_url: str | None = None
    timeout: float = 60.0
    extra: dict = {}

    def __repr__(self) -> str:
        # The key never appears in logs or tracebacks.
        key = "'***'" if self.api_key else repr(self.api_key)
        return (f"LLMConfig(model={self.model!r}, api_key={key}, base_url={self.base_url!r}, "
                f"timeout={self.timeout!r}, extra={self.extra!r})")
