"""Stand-in for the knowledge layer's parser (korvel_core.knowledge.parse): sends a raw file to the
multimodal chat client as content parts and returns the text it answers."""

from __future__ import annotations

import base64
import importlib.util
import mimetypes
import os

from korvel_algo._records import Record
from korvel_core.knowledge.errors import LLMServiceError

__all__ = ["ParseResult", "aparse_raw_file", "parser_available"]


class ParseResult(Record):
    """What a parse produced: `text`, the file's content as plain text."""

    text: str = ""


def parser_available() -> bool:
    """True when the algorithm library's parsers can be imported."""
    try:
        return importlib.util.find_spec("korvel_algo.parser") is not None
    except (ImportError, ValueError):
        return False


async def aparse_raw_file(raw_file, *, llm=None) -> ParseResult:
    """Asks `llm` (else the multimodal client) to describe, transcribe or read out the file.

    The file travels as an image-URL content part: its own URI, or a base64 data URL of its bytes.
    A failed model call raises LLMServiceError.
    """
    from korvel_algo.llm import LLMError
    from korvel_algo.llm.types import ImageURL, ImageUrlPart, TextPart, VantelChatMessage

    media_type, url = _media(raw_file)
    parts = [TextPart(text=_prompt(media_type)), ImageUrlPart(image_url=ImageURL(url=url))]
    client = llm if llm is not None else _default_client()
    try:
        reply = await client.chat([VantelChatMessage(role="user", content=parts)])
    except LLMError as exc:
        raise LLMServiceError(str(exc)) from exc
    return ParseResult(text=reply.content or "")


def _media(raw_file) -> tuple[str, str]:
    if raw_file.uri:
        return mimetypes.guess_type(raw_file.uri)[0] or "", raw_file.uri
    media_type = (raw_file.mime or mimetypes.types_map.get("." + raw_file.extension, "")
                  or "application/octet-stream")
    payload = base64.b64encode(raw_file.content or b"").decode("ascii")
    return media_type, f"data:{media_type};base64,{payload}"


def _prompt(media_type: str) -> str:
    # Read at each call: the language switch rebinds the parsers' prompt attributes.
    from korvel_algo.parser import audio, document, image

    if media_type.startswith("image/"):
        return image.PROMPT_FOR_PICTURE
    if media_type.startswith("audio/"):
        return audio.PROMPT_FOR_AUDIO
    return document.PROMPT_FOR_FILE


def _default_client():
    # As chat_text: a key alone never sends a file to a default public service.
    key = os.environ.get("KORVEL_MULTIMODAL_API_KEY") or os.environ.get("OPENAI_API_KEY")
    endpoint = os.environ.get("KORVEL_MULTIMODAL_BASE_URL") or os.environ.get("KORVEL_LLM_ENDPOINT")
    if not (key and endpoint):
        from korvel_core.llm.offline_enrich import OfflineMultimodalClient

        return OfflineMultimodalClient()
    from korvel_core.llm.korvel_client import get_multimodal_llm_client

    return get_multimodal_llm_client()
