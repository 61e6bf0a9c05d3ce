"""Stand-in for a multimodal chat model when no endpoint is configured: describes each attached
image, sound clip or document by its media type and size.

It sees no pixels and hears no sound. Each image-URL content part of the request (the form in which
images, audio and documents travel) is described from its data URL, by the media type and the
number of bytes it holds; a part that carries a plain URL is named by that URL. The same request
always gets the same reply, so examples and tests run end to end with no network.
"""

from __future__ import annotations

import base64
import binascii
from urllib.parse import unquote_to_bytes

__all__ = ["OfflineMultimodalClient", "describe"]


class OfflineMultimodalClient:
    """A chat client whose replies describe the attachments of the request."""

    model = "offline-multimodal"

    async def chat(self, messages, **kwargs):
        from korvel_algo.llm.types import ChatResponse

        return ChatResponse(content=describe(messages), model=self.model, finish_reason="stop")


def describe(messages) -> str:
    """One line per attachment of the messages, in order."""
    lines = []
    for message in messages:
        content = message.get("content") if isinstance(message, dict) else getattr(message, "content", "")
        if isinstance(content, str):
            continue
        for part in content:
            url = _image_url(part)
            if url is not None:
                lines.append(_describe_url(url))
    return "\n".join(lines) or "There is no attachment to describe."


def _image_url(part) -> str | None:
    image_url = part.get("image_url") if isinstance(part, dict) else getattr(part, "image_url", None)
    if image_url is None:
        return None
    url = image_url.get("url") if isinstance(image_url, dict) else getattr(image_url, "url", None)
    return url if isinstance(url, str) else None


def _describe_url(url: str) -> str:
    if not url.startswith("data:"):
        return f"An attachment at {url}."
    header, _, payload = url[5:].partition(",")
    media_type = header.split(";")[0].strip().lower() or "text/plain"
    try:
        size = len(base64.b64decode(payload) if header.endswith(";base64") else unquote_to_bytes(payload))
    except (binascii.Error, ValueError):
        return f"{_kind(media_type)} ({media_type}) that does not decode."
    return f"{_kind(media_type)} ({media_type}, {size} bytes)."


def _kind(media_type: str) -> str:
    if media_type.startswith("image/"):
        return "An image"
    if media_type.startswith("audio/"):
        return "A sound clip"
    if media_type.startswith("video/"):
        return "A video"
    return "A document"
